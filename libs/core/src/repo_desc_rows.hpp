// Row-level steps shared by the description writers, the clear and the renames: finding an
// asset's row id and rewriting its Chinese full-text row. Each runs inside the caller's
// transaction, under the repository lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn_core/sqlite.hpp"

namespace quarn_core::desc_rows {

// The row id of a key, or none when the catalogue has no such row.
Result<std::optional<std::int64_t>> rowid_of(sqlite::Connection& conn, const StableId& id);

// Deletes and re-inserts the assets_fts_zh row from the file name, the Chinese description
// and the category, each with its CJK characters spaced out.
Status replace_fts_zh_row(sqlite::Connection& conn, std::int64_t rowid, std::string_view file_name,
                          std::string_view description_zh, std::string_view category);

// One text column of the row read for a full-text rewrite: NULL, or any failure, is "".
std::string read_text_or_empty(sqlite::Connection& conn, std::string_view sql, std::int64_t rowid);

}  // namespace quarn_core::desc_rows
