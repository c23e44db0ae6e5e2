/*
 * Command wrappers over the repository and the UCS module: most pass their arguments straight
 * through, list_assets_by_ucs turns rows into AssetDto, and assign_ucs_category maps a category
 * key to its stored value and turns errors into display text. index_backfill_ucs has the only
 * logic of its own: it reads absent flags as false, logs an opening diagnostic line, runs one
 * back-fill page and logs the result. The helpers in the anonymous namespace exist only to format
 * those log lines, with optional arguments shown as Some(...) or None.
 */
#include "commands_ucs.hpp"

#include <fmt/format.h>

#include "corvane_desktop/log_file.hpp"
#include "quarn_core/ucs_texts.hpp"

namespace corvane_desktop::commands {

namespace {

namespace ucs = quarn_core::ucs;

constexpr std::string_view kDiagTag = "diag";
constexpr std::string_view kDiagLine = "[backfill_ucs] {}";
// clear_stale appears twice, once as received and once as used; reclassify_all appears as
// received, and only_unclassified is its negation. Example: reclassify_all absent logs
// reclassify_all_param=None and only_unclassified=true.
constexpr std::string_view kOpeningLine =
    "after_rowid={} limit={} clear_stale_param={} volume={} dir={} reclassify_all_param={} -> clear_stale={} "
    "only_unclassified={}";
constexpr std::string_view kResultLine =
    "RESULT batch={} classified={} skipped={} writes_pending={} changed={} last_rowid={} done={}";

// A text in double quotes with backslash, quote and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Works byte by byte, so multi-byte UTF-8 sequences pass through unchanged apart from the
        // C1 case below.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                    // The C1 control characters, U+0080 to U+009F.
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
                } else {
                    // Printable ASCII and all other UTF-8 bytes are copied as they are.
                    out.push_back(s[i]);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string some_or_none(const std::optional<std::string>& s) {
    // Example: "a\"b" logs as Some("a\"b").
    return s ? fmt::format("Some({})", debug_quoted(*s)) : std::string("None");
}

std::string some_or_none(const std::optional<bool>& b) {
    // fmt writes a bool as true or false, so this gives Some(true), Some(false) or None.
    return b ? fmt::format("Some({})", *b) : std::string("None");
}

// Each line goes to the log file under the "diag" tag, prefixed with "[backfill_ucs] ".
void diag(std::string_view text) { log_file::log_line(kDiagTag, fmt::format(fmt::runtime(kDiagLine), text)); }

}  // namespace

std::vector<ucs::UcsTaxoMain> ucs_taxonomy(const CommandContext&) { return ucs::taxonomy(); }

quarn_core::Result<std::pair<std::int64_t, std::int64_t>> ucs_status(const CommandContext& ctx,
                                                                     std::optional<std::string> volume,
                                                                     std::optional<UcsStrings> online_volumes) {
    return ctx.state.repo->ucs_status(volume, online_volumes);
}

quarn_core::Result<quarn_core::UcsIndexPayload> ucs_index(const CommandContext& ctx, std::uint64_t limit,
                                                          std::optional<std::string> volume,
                                                          std::optional<UcsStrings> online_volumes) {
    return ctx.state.repo->ucs_index(limit, volume, online_volumes);
}

std::expected<std::vector<AssetDto>, quarn_core::Error> list_assets_by_ucs(
    const CommandContext& ctx, std::string key, std::uint32_t limit, std::uint32_t offset,
    std::optional<std::string> volume, std::optional<UcsStrings> online_volumes, std::optional<std::string> query,
    std::optional<quarn_core::SearchSort> sort) {
    return asset_dtos(
        ctx.state.repo->list_assets_by_ucs_sorted(key, limit, offset, volume, online_volumes, query, sort));
}

quarn_core::Result<ucs::UcsPreviewReport> preview_ucs_classify(const CommandContext& ctx,
                                                               std::optional<std::string> volume) {
    return ucs::preview_ucs_classify(*ctx.state.repo, volume);
}

quarn_core::Result<ucs::UcsBackfillReport> index_backfill_ucs(
    const CommandContext& ctx, std::int64_t after_rowid, std::uint64_t limit, std::optional<bool> clear_stale,
    std::optional<std::string> volume, std::optional<std::string> dir, std::optional<bool> reclassify_all,
    std::optional<UcsStrings> online_volumes) {
    // Absent flags mean false: no clearing of stale values and classification of unclassified rows
    // only.
    const ucs::UcsBackfillRequest req{.after_rowid = after_rowid,
                                      .limit = limit,
                                      .clear_stale = clear_stale.value_or(false),
                                      .reclassify_all = reclassify_all.value_or(false),
                                      .volume = volume,
                                      .dir = dir,
                                      .online_volumes = online_volumes};
    // Logged before any repository work, so a failing page still leaves its opening line.
    diag(fmt::format(fmt::runtime(kOpeningLine), after_rowid, limit, req.clear_stale, some_or_none(volume),
                     some_or_none(dir), some_or_none(reclassify_all), req.clear_stale, !req.reclassify_all));
    auto outcome = ucs::backfill_ucs_page(*ctx.state.repo, req);
    // On error no result line is written.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    const ucs::UcsBackfillReport& r = outcome->report;
    // writes_pending comes from the outcome, not the report, so it appears only in the log and is
    // not returned to the caller.
    diag(fmt::format(fmt::runtime(kResultLine), r.scanned, r.classified, r.skipped, outcome->writes_pending,
                     r.changed, r.last_rowid, r.done));
    return r;
}

std::expected<std::uint64_t, std::string> assign_ucs_category(const CommandContext& ctx,
                                                              std::vector<std::pair<std::string, std::string>> keys,
                                                              std::string key, std::optional<bool> locked) {
    auto value = ucs::assignment_value(key);
    // An unknown key fails before anything is written, with the key placed in the UNKNOWN_CATEGORY
    // message.
    if (!value) return std::unexpected(fmt::format(fmt::runtime(ucs::UNKNOWN_CATEGORY), key));
    // Manual assignments are locked unless the caller passes false.
    auto written = ctx.state.repo->assign_ucs_cat_ids(keys, *value, locked.value_or(true));
    // The repository error is turned into its display text, so callers get one string error type.
    if (!written) return std::unexpected(written.error().display());
    return *written;
}

}  // namespace corvane_desktop::commands
