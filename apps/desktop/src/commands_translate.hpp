// Command functions of translation: the model file and its download, the engine choice, the
// background translation job and the per-asset translation commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/translate_engine.hpp"
#include "corvane_desktop/translate_jobs.hpp"
#include "quarn_core/desc_records.hpp"
#include "quarn_core/repository.hpp"

namespace corvane_desktop {

using OptText = std::optional<std::string>;
using OptTexts = std::optional<std::vector<std::string>>;

// ---------------------------------------------------------------------------------------
// Engine choice

// "model" when the "transEngine" preference is exactly "model", else "dict".
std::string pref_engine(quarn_core::Repository& repo);
// Installs the model translator when the model is ready and a server program is present;
// true when it is (now) installed.
bool ensure_model_engine(AppState& state);
bool ensure_model_engine_with(AppState& state, const translate_engine::ModelConfig& config);
// The engine of one request: "model" only when asked for exactly and available.
std::string resolve_engine(AppState& state, const OptText& engine);
// The start-up step: installs the model translator when it can and answers the line that
// says whether it did.
std::string install_model_translator(AppState& state);

// ---------------------------------------------------------------------------------------
// Records of the per-asset commands

struct TranslateOneReport {
    std::string zh;
    std::string engine;
};
void to_json(Json& j, const TranslateOneReport& r);

struct TranslatedItem {
    std::string volume_uuid;
    std::string rel_path;
    std::string description_zh;
};
void to_json(Json& j, const TranslatedItem& r);

struct TranslateKeysReport {
    std::uint64_t scanned = 0;
    std::uint64_t translated = 0;
    std::uint64_t no_source = 0;
    std::uint64_t no_dict = 0;
    std::uint64_t skipped_locked = 0;
    std::vector<TranslatedItem> items;
};
void to_json(Json& j, const TranslateKeysReport& r);

// "None", or "Some(\"...\")" with the text's quotes and backslashes escaped; the log lines'
// form of optional arguments.
std::string debug_optional(const OptText& value);
// "[\"a\", \"b\"]": the log lines' form of a list of texts.
std::string debug_list(const std::vector<std::string>& values);

namespace commands {

translate_engine::ModelInfo translation_model_status(const CommandContext& ctx);
std::expected<void, std::string> delete_translation_model(const CommandContext& ctx);
void download_translation_model(const CommandContext& ctx);
void cancel_translation_model_download(const CommandContext& ctx);
ModelDownloadProgress translation_model_download_progress(const CommandContext& ctx);
std::expected<void, std::string> set_translation_models_dir(const CommandContext& ctx, std::string dir);

void translate_start(const CommandContext& ctx, std::string mode, std::string engine, OptText volume, OptText dir,
                     OptText target, OptTexts online_volumes);
void translate_stop(const CommandContext& ctx);
TranslateProgress translate_progress(const CommandContext& ctx);
quarn_core::Result<quarn_core::TranslateBatchReport> translate_batch(const CommandContext& ctx,
                                                                     std::int64_t after_rowid, std::uint64_t limit,
                                                                     std::string mode, std::string engine,
                                                                     OptText volume, OptText dir, OptText target,
                                                                     OptTexts online_volumes);

std::expected<TranslateOneReport, std::string> translate_asset(const CommandContext& ctx, std::string volume_uuid,
                                                               std::string rel_path, std::string en_description,
                                                               std::string file_name, OptText target);
std::expected<TranslateKeysReport, std::string> translate_keys(const CommandContext& ctx, std::vector<KeyPair> keys,
                                                               OptText engine, OptText target);
quarn_core::Status set_asset_description_zh(const CommandContext& ctx, std::string volume_uuid, std::string rel_path,
                                            std::string zh, std::optional<bool> locked);
quarn_core::Result<std::vector<quarn_core::BatchEditItem>> batch_set_description_zh(const CommandContext& ctx,
                                                                                    std::vector<KeyTriple> items,
                                                                                    bool overwrite);
quarn_core::Result<quarn_core::TranslationStats> translate_stats(const CommandContext& ctx, OptText volume,
                                                                 OptTexts online_volumes);
quarn_core::Result<std::uint64_t> clear_translations(const CommandContext& ctx, std::string scope, OptText volume,
                                                     OptTexts online_volumes);

}  // namespace commands

}  // namespace corvane_desktop
