// The per-asset translation commands: translate one asset or a chosen list, type, lock,
// count and clear Chinese descriptions.
#include "commands_translate.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "corvane_desktop/log_file.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/translate_texts.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop {

namespace tr = quarn_core::translate;
namespace texts = quarn_core::translate::texts;

// The JSON keys here are the names the front end reads.
void to_json(Json& j, const TranslateOneReport& r) { j = Json{{"zh", r.zh}, {"engine", r.engine}}; }

void to_json(Json& j, const TranslatedItem& r) {
    j = Json{{"volume_uuid", r.volume_uuid}, {"rel_path", r.rel_path}, {"description_zh", r.description_zh}};
}

void to_json(Json& j, const TranslateKeysReport& r) {
    j = Json::object();
    j["scanned"] = r.scanned;
    j["translated"] = r.translated;
    j["no_source"] = r.no_source;
    j["no_dict"] = r.no_dict;
    j["skipped_locked"] = r.skipped_locked;
    j["items"] = r.items;
}

namespace {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    const std::string valid = quarn_core::utf8::sanitize(text);
    for (char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                // The doubled braces in the format string write literal braces.
                if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
                else out.push_back(c);
            }
        }
    }
    return out + "\"";
}

// The first `n` characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
    // Advances pos once per character with utf8::next, so the cut is counted in characters, not
    // bytes. A text shorter than n comes back whole.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) quarn_core::utf8::next(text, pos);
    return std::string(text.substr(0, pos));
}

constexpr std::string_view kKeysTag = "translate_keys";
// Every 50th key sleeps 4 ms before its lookup.
constexpr std::uint64_t kPauseEvery = 50;
constexpr std::chrono::milliseconds kPause{4};

void diag(std::string_view message) { log_file::log_line("diag", fmt::format("[{}] {}", kKeysTag, message)); }

}  // namespace

// Writes None, or Some("...") with the text quoted as above.
std::string debug_optional(const OptText& value) { return value ? "Some(" + debug_quoted(*value) + ")" : "None"; }

std::string debug_list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(values[i]);
    }
    return out + "]";
}

namespace commands {

std::expected<TranslateOneReport, std::string> translate_asset(const CommandContext& ctx, std::string volume_uuid,
                                                               std::string rel_path, std::string en_description,
                                                               std::string file_name, OptText target) {
    // A blank or all-whitespace description is passed as no description, which leaves
    // translation_source the file name.
    const OptText description =
        tr::trim_white(en_description).empty() ? std::nullopt : OptText(std::move(en_description));
    auto source = tr::translation_source(description, file_name);
    if (!source) return std::unexpected(std::string(texts::NO_SOURCE_TEXT));
    const std::string engine = resolve_engine(ctx.state, std::nullopt);
    // The model engine translates into the target, "zh-CN" by default. Any other engine uses the
    // dictionary into Chinese, and the target is ignored.
    auto zh = engine == "model" ? tr::en_to_target(*source, target.value_or("zh-CN")) : tr::en_to_zh_dict(*source);
    // No answer counts as the source itself, so both are refused alike.
    if (!tr::is_real_translation(zh, *source))
        return std::unexpected(std::string(engine == "model" ? texts::MODEL_UNCHANGED : texts::DICT_UNCHANGED));
    // Written unlocked (false), unlike set_asset_description_zh, whose lock defaults to true.
    auto written = ctx.state.repo->set_description_zh({volume_uuid, rel_path}, *zh, false);
    if (!written) return std::unexpected(written.error().display());
    return TranslateOneReport{std::move(*zh), engine};
}

std::expected<TranslateKeysReport, std::string> translate_keys(const CommandContext& ctx, std::vector<KeyPair> keys,
                                                               OptText engine, OptText target) {
    quarn_core::Repository& repo = *ctx.state.repo;
    const std::string resolved = resolve_engine(ctx.state, engine);
    diag(fmt::format("keys={} engine_param={} target_param={} resolved_eng={} pref_transEngine={}", keys.size(),
                     debug_optional(engine), debug_optional(target), resolved, pref_engine(repo)));

    TranslateKeysReport report;
    std::vector<quarn_core::StableId> pending_keys;
    std::vector<std::string> sources;
    for (auto& [volume, rel] : keys) {
        // A breath for the catalogue every 50 lookups.
        if (++report.scanned % kPauseEvery == 0) std::this_thread::sleep_for(kPause);
        quarn_core::StableId id{std::move(volume), std::move(rel)};
        auto row = repo.get_asset(id);
        // One failed lookup ends the whole batch with no report. A key with no row counts only as
        // scanned.
        if (!row) return std::unexpected(row.error().display());
        if (!*row) continue;
        auto source = tr::translation_source((*row)->description, (*row)->file_name);
        if (!source) {
            ++report.no_source;
            continue;
        }
        pending_keys.push_back(std::move(id));
        sources.push_back(std::move(*source));
    }

    // One call covers all sources. zh is indexed in step with sources and pending_keys.
    auto zh = tr::translate_sources(sources, resolved == "model", target.value_or("zh-CN"));
    std::vector<quarn_core::KeyedText> handover;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!tr::is_real_translation(zh[k], sources[k])) {
            ++report.no_dict;
            continue;
        }
        handover.emplace_back(std::move(pending_keys[k]), std::move(*zh[k]));
    }

    std::vector<quarn_core::KeyedText> written;
    if (!handover.empty()) {
        // Called with overwrite set to true. The answer lists only the rows actually written; the
        // difference from handover is what the report counts as locked.
        auto w = repo.batch_set_description_zh_tracked(handover, true);
        if (!w) return std::unexpected(w.error().display());
        written = std::move(*w);
    }
    report.translated = written.size();
    // For example, 10 handed over and 7 written gives 3 locked. The comparison keeps the
    // subtraction from wrapping below zero.
    report.skipped_locked = handover.size() > written.size() ? handover.size() - written.size() : 0;

    std::vector<std::string> sample;
    // Up to three handed-over texts, each cut to 40 characters, for the log line.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, handover.size()); ++i)
        sample.push_back(first_chars(handover[i].second, 40));
    diag(fmt::format("RESULT eng={} scanned={} pending={} zh_items={} written={} no_source={} no_dict={} locked={} "
                     "sample={}",
                     resolved, report.scanned, sources.size(), handover.size(), written.size(), report.no_source,
                     report.no_dict, report.skipped_locked, debug_list(sample)));

    // The items list only the rows actually written, not everything handed over.
    for (auto& [id, text] : written)
        report.items.push_back(TranslatedItem{std::move(id.volume_uuid), std::move(id.rel_path), std::move(text)});
    return report;
}

quarn_core::Status set_asset_description_zh(const CommandContext& ctx, std::string volume_uuid, std::string rel_path,
                                            std::string zh, std::optional<bool> locked) {
    // A missing lock flag counts as locked.
    return ctx.state.repo->set_description_zh({std::move(volume_uuid), std::move(rel_path)}, zh,
                                              locked.value_or(true));
}

quarn_core::Result<std::vector<quarn_core::BatchEditItem>> batch_set_description_zh(const CommandContext& ctx,
                                                                                    std::vector<KeyTriple> items,
                                                                                    bool overwrite) {
    auto written =
        ctx.state.repo->batch_set_description_zh_tracked(quarn_core::to_keyed_items(std::move(items)), overwrite);
    if (!written) return std::unexpected(written.error());
    std::vector<quarn_core::BatchEditItem> out;
    out.reserve(written->size());
    for (auto& [id, text] : *written)
        out.push_back({std::move(id.volume_uuid), std::move(id.rel_path), std::nullopt, std::move(text)});
    return out;
}

quarn_core::Result<quarn_core::TranslationStats> translate_stats(const CommandContext& ctx, OptText volume,
                                                                 OptTexts online_volumes) {
    return ctx.state.repo->translation_stats(volume, online_volumes);
}

quarn_core::Result<std::uint64_t> clear_translations(const CommandContext& ctx, std::string scope, OptText volume,
                                                     OptTexts online_volumes) {
    return ctx.state.repo->clear_translations(scope, volume, online_volumes);
}

}  // namespace commands

}  // namespace corvane_desktop
