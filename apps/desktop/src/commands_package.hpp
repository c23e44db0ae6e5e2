// Command functions for library packages: export of one volume's (or the whole) catalogue
// with its peaks as one ZIP file, and its import.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "corvane_desktop/command_table.hpp"
#include "quarn_core/package_records.hpp"

namespace corvane_desktop::commands {

std::expected<quarn_core::ExportReport, std::string> export_library_package(const CommandContext& ctx,
                                                                            std::string dest, std::string name,
                                                                            std::optional<std::string> volume);
std::expected<quarn_core::ImportReport, std::string> import_library_package(const CommandContext& ctx,
                                                                            std::string src);

}  // namespace corvane_desktop::commands
