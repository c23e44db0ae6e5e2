// The versioned catalogue schema and its migrations.
#pragma once

#include <cstdint>

#include "quarn_core/model.hpp"
#include "quarn_core/sqlite.hpp"

namespace quarn_core::schema {

inline constexpr std::uint32_t kCurrentVersion = 14;

Result<std::uint32_t> schema_version(sqlite::Connection& conn);

// Brings the schema to version 14, one transaction per step, then refills the full-text
// tables when the file came from a version below 3. Returns 14.
Result<std::uint32_t> migrate(sqlite::Connection& conn);

}  // namespace quarn_core::schema
