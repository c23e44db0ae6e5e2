// What index maintenance says to the user, word for word.
#pragma once

#include <string_view>

namespace quarn_core::maintenance_texts {

// index_relink: the new absolute path would not play from the volume's mount point; {} is
// that path.
inline constexpr std::string_view RELINK_OUTSIDE_MOUNT = "无法重新链接：{} 不在卷的挂载点之下";

}  // namespace quarn_core::maintenance_texts
