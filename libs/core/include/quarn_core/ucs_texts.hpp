// Texts of UCS classification that reach the user.
#pragma once

#include <array>
#include <string_view>

namespace quarn_core::ucs {

// A manual assignment whose key names no category; {} is the key as sent.
inline constexpr std::string_view UNKNOWN_CATEGORY = "未知分类：{}";
// A preview sample's category: main category name and Chinese name.
inline constexpr std::string_view MATCHED_CATEGORY = "{} · {}";

// The classifier's sources as the preview names them, by source code.
struct SourceLabel {
    std::string_view key;
    std::string_view label;
};
inline constexpr std::array<SourceLabel, 5> SOURCE_LABELS{{
    {"fileNameCatId", "文件名 CatID"},
    {"metadata", "文件元数据"},
    {"directory", "目录名推断"},
    {"vendorCategory", "厂商类目字段"},
    {"description", "描述关键词"},
}};

}  // namespace quarn_core::ucs
