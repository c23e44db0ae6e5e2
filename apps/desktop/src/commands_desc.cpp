/*
 * Description commands forward single-name extraction to quarn_core::translate and batch work on
 * stored assets to the repo or to quarn_core::descriptions. Keys from the front end arrive as
 * KeyPair or KeyTriple lists. Before each call they are converted, by to_keys, to StableId lists,
 * or, by to_keyed_items, to keyed items. Only restore_desc_from_file reaches files directly: it
 * hands in a reader that pulls the embedded WAV description and cleans it.
 */
#include "commands_desc.hpp"

#include "corvane_desktop/cached_desc_extract.hpp"
#include "quarn_audio/metadata.hpp"

namespace corvane_desktop::commands {

namespace {

namespace descriptions = quarn_core::descriptions;
namespace translate = quarn_core::translate;

// The pairs are taken by value, so each volume and relative path string is moved into its StableId
// rather than copied. Order and duplicates are kept as given.
std::vector<quarn_core::StableId> to_keys(std::vector<KeyPair> pairs) {
    std::vector<quarn_core::StableId> keys;
    keys.reserve(pairs.size());
    for (auto& [volume, rel] : pairs) keys.push_back({std::move(volume), std::move(rel)});
    return keys;
}

}  // namespace

DescPairAnswer key_desc_from_name(const CommandContext&, std::string file_name) {
    return translate::key_desc_from_name(file_name);
}

DescPairAnswer full_desc_from_name(const CommandContext&, std::string file_name) {
    // Full mode without folders.
    return translate::full_desc_from_name_and_dirs(file_name, {});
}

DescPairAnswer extract_desc_from_name(const CommandContext& ctx, std::string file_name, std::string dir_path,
                                      std::string mode, std::string volume_uuid) {
    const auto segments = translate::dir_path_segments(dir_path);
    // Any mode other than exactly "full" falls through to key mode; "Full" and "" do too.
    if (mode == "full") return translate::full_desc_from_name_and_dirs(file_name, segments);
    // Key mode also uses the extract context that extract_ctx_of returns for volume_uuid from the
    // shared state; full mode does not use it.
    return translate::key_desc_from_name_and_dirs(file_name, segments, *extract_ctx_of(ctx.state, volume_uuid));
}

quarn_core::Result<quarn_core::BatchExtractReport> batch_extract_desc(const CommandContext& ctx,
                                                                      std::vector<KeyPair> keys, std::string mode,
                                                                      bool overwrite) {
    // A qualified call to the state-level batch_extract_desc, which takes ctx.state rather than
    // the whole context.
    return corvane_desktop::batch_extract_desc(ctx.state, to_keys(std::move(keys)), mode, overwrite);
}

quarn_core::Result<quarn_core::CleanVendorReport> clean_vendor_descriptions(const CommandContext& ctx, bool dry_run,
                                                                           std::optional<std::string> volume,
                                                                           std::optional<Strings> online_volumes) {
    return descriptions::clean_vendor_descriptions(*ctx.state.repo, dry_run, volume, online_volumes);
}

quarn_core::Result<std::uint64_t> batch_rename_index(const CommandContext& ctx, std::vector<KeyTriple> items) {
    return ctx.state.repo->batch_rename_index(quarn_core::to_keyed_items(std::move(items)));
}

quarn_core::Result<quarn_core::BatchRenameReportDto> batch_rename_files(const CommandContext& ctx,
                                                                         std::vector<KeyTriple> items) {
    auto report = ctx.state.repo->batch_rename_files(quarn_core::to_keyed_items(std::move(items)));
    // A failed rename passes the repo's error back as it is; only a successful report is converted
    // to the DTO form.
    if (!report) return std::unexpected(std::move(report.error()));
    return quarn_core::BatchRenameReportDto::from(*report);
}

quarn_core::Result<std::uint64_t> batch_set_description(const CommandContext& ctx, std::vector<KeyTriple> items,
                                                        bool overwrite) {
    return ctx.state.repo->batch_set_description(quarn_core::to_keyed_items(std::move(items)), overwrite);
}

quarn_core::Result<quarn_core::BatchEditReport> batch_edit_desc(const CommandContext& ctx, std::vector<KeyPair> keys,
                                                                std::vector<KeyPair> edits, Strings adds) {
    return descriptions::batch_edit_desc(*ctx.state.repo, to_keys(std::move(keys)), std::move(edits), std::move(adds));
}

quarn_core::Result<quarn_core::RestoreDescReport> restore_desc_from_file(const CommandContext& ctx,
                                                                         std::vector<KeyPair> keys) {
    // The reader is called with each file path that restore_desc_from_file chooses. It reads the
    // WAV's embedded description and answers it after clean_description.
    return descriptions::restore_desc_from_file(*ctx.state.repo, to_keys(std::move(keys)), [](const std::string& path) {
        return quarn_audio::metadata::clean_description(quarn_audio::metadata::read_wav_embedded(path).description);
    });
}

quarn_core::Result<std::uint64_t> clear_descriptions(const CommandContext& ctx, std::vector<KeyPair> items) {
    return ctx.state.repo->clear_descriptions(to_keys(std::move(items)));
}

quarn_core::Result<quarn_core::DescTailReport> clean_desc_tails(const CommandContext& ctx, bool dry_run,
                                                                std::optional<std::string> volume,
                                                                std::optional<std::string> dir,
                                                                std::optional<Strings> online_volumes) {
    return descriptions::clean_desc_tails(*ctx.state.repo, dry_run, volume, dir, online_volumes);
}

}  // namespace corvane_desktop::commands
