// Command functions of description extraction, batch description edits and batch renames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "quarn_core/desc_batch.hpp"

namespace corvane_desktop::commands {

using Strings = std::vector<std::string>;
using DescPairAnswer = std::optional<quarn_core::translate::DescPair>;

// Key-mode description built from the file name alone, with no folder segments.
DescPairAnswer key_desc_from_name(const CommandContext& ctx, std::string file_name);
// Full-mode description built from the name with an empty folder list.
DescPairAnswer full_desc_from_name(const CommandContext& ctx, std::string file_name);
// mode "full" uses only the segments of dir_path. Any other mode is key mode and also uses the
// extract context of volume_uuid.
DescPairAnswer extract_desc_from_name(const CommandContext& ctx, std::string file_name, std::string dir_path,
                                      std::string mode, std::string volume_uuid);
// mode and overwrite pass through unchanged to the state-level extractor.
quarn_core::Result<quarn_core::BatchExtractReport> batch_extract_desc(const CommandContext& ctx,
                                                                      std::vector<KeyPair> keys, std::string mode,
                                                                      bool overwrite);
// dry_run, volume and online_volumes pass through unchanged to quarn_core::descriptions.
quarn_core::Result<quarn_core::CleanVendorReport> clean_vendor_descriptions(const CommandContext& ctx, bool dry_run,
                                                                           std::optional<std::string> volume,
                                                                           std::optional<Strings> online_volumes);
quarn_core::Result<std::uint64_t> batch_rename_index(const CommandContext& ctx, std::vector<KeyTriple> items);
// On success, the repo's rename report is converted to BatchRenameReportDto.
quarn_core::Result<quarn_core::BatchRenameReportDto> batch_rename_files(const CommandContext& ctx,
                                                                         std::vector<KeyTriple> items);
quarn_core::Result<std::uint64_t> batch_set_description(const CommandContext& ctx, std::vector<KeyTriple> items,
                                                        bool overwrite);
// keys are converted to StableIds; edits and adds are passed on as given.
quarn_core::Result<quarn_core::BatchEditReport> batch_edit_desc(const CommandContext& ctx, std::vector<KeyPair> keys,
                                                                std::vector<KeyPair> edits, Strings adds);
// Re-reads each key's description from the embedded metadata of its WAV file.
quarn_core::Result<quarn_core::RestoreDescReport> restore_desc_from_file(const CommandContext& ctx,
                                                                         std::vector<KeyPair> keys);
quarn_core::Result<std::uint64_t> clear_descriptions(const CommandContext& ctx, std::vector<KeyPair> items);
// Takes the same scope arguments as clean_vendor_descriptions plus a dir, all forwarded unchanged.
quarn_core::Result<quarn_core::DescTailReport> clean_desc_tails(const CommandContext& ctx, bool dry_run,
                                                                std::optional<std::string> volume,
                                                                std::optional<std::string> dir,
                                                                std::optional<Strings> online_volumes);

}  // namespace corvane_desktop::commands
