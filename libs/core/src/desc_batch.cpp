/*
 * Runs batch maintenance over asset descriptions in a Repository. It finds and clears vendor
 * boilerplate, cuts vendor tails, applies find-and-replace edits and additions, restores text read
 * from the files themselves, and generates descriptions from file names and folders. Each
 * operation reads assets one key or one rowid page at a time and collects the new English and
 * Chinese texts in two lists, which it writes in one batch call at the end. The reports count what
 * was scanned, skipped and changed.
 */
#include "quarn_core/desc_batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "quarn_core/desc_texts.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/vendor_text.hpp"
#include "translate_text.hpp"
#include "white_space.hpp"

namespace quarn_core {

namespace {

// These are the page sizes for the rowid-keyed scans below, the sample count and sample length in
// characters for the tail report, and how many keys batch_extract_desc processes between pause
// calls.
constexpr std::int64_t kVendorPage = 500;
constexpr std::int64_t kTailPage = 20000;
constexpr std::size_t kTailSamples = 20;
constexpr std::size_t kSampleChars = 120;
constexpr std::size_t kPauseEvery = 50;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

bool has_text(const std::optional<std::string>& s) { return s && !translate::text::is_blank(*s); }

// The first `n` characters of a text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) utf8::next(s, pos);
    return std::string(s.substr(0, pos));
}

std::string file_name_of(std::string_view rel_path) {
    std::size_t slash = rel_path.rfind('/');
    return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// The vendor-tail cut of one description: the new text when it changes, none otherwise;
// `emptied` tells that the cut would leave nothing (the text is then kept).
std::optional<std::string> tail_cut(std::string_view text, bool& emptied) {
    emptied = false;
    // Blank text, and text that is vendor garbage as a whole, get no cut and are not reported as
    // emptied.
    if (translate::text::is_blank(text) || maintenance::is_vendor_garbage_description(text)) return std::nullopt;
    auto stripped = maintenance::strip_vendor_tail(text);
    if (!stripped) {
        emptied = true;
        return std::nullopt;
    }
    // A cut that changes nothing, or that leaves only vendor garbage, is not applied.
    if (*stripped == text || maintenance::is_vendor_garbage_description(*stripped)) return std::nullopt;
    return stripped;
}

}  // namespace

namespace maintenance {

Result<std::vector<StableId>> find_vendor_garbage_descriptions(Repository& repo, const std::optional<std::string>& volume,
                                                               const OptionalList& online) {
    std::vector<StableId> found;
    std::int64_t after = 0;
    for (;;) {
        auto page = QC_TRY(repo.vendor_desc_targets(after, kVendorPage, volume, online));
        if (page.empty()) break;
        for (auto& row : page)
            if (row.description && is_vendor_garbage_description(*row.description)) found.push_back(std::move(row.id));
        // The next page starts after this page's last rowid; an empty page ends the scan.
        after = page.back().rowid;
    }
    return found;
}

}  // namespace maintenance

namespace descriptions {

std::string apply_desc_edits(std::string_view text, const std::vector<DescEdit>& edits,
                             const std::vector<std::string>& additions) {
    std::string out(text);
    for (const auto& [find, rep] : edits) out = translate::replace_words(out, find, rep);
    for (const auto& raw : additions) {
        std::string_view add = translate::text::trim(raw);
        if (add.empty()) continue;
        const auto words = translate::text::split_white(out);
        // An addition already present as a whole white-space-separated word, ignoring ASCII case,
        // is skipped; "car," does not count as "car". Earlier additions count too, so a repeated
        // addition is appended once.
        if (std::ranges::any_of(words, [&](std::string_view w) { return ascii_iequal(w, add); })) continue;
        const std::string_view kept = white_space::trim_end(out);
        // Trailing white space is dropped before the single joining space. On an empty text the
        // addition stands alone.
        out = kept.empty() ? std::string(add) : std::string(kept) + " " + std::string(add);
    }
    return out;
}

Result<BatchEditReport> batch_edit_desc(Repository& repo, const std::vector<StableId>& keys, std::vector<DescEdit> edits,
                                        std::vector<std::string> additions) {
    // Edits with a blank search text are dropped and additions are trimmed. If nothing remains,
    // the batch fails before reading any asset.
    std::erase_if(edits, [](const DescEdit& e) { return translate::text::is_blank(e.first); });
    std::vector<std::string> adds;
    for (const auto& a : additions)
        if (auto t = translate::text::trim(a); !t.empty()) adds.emplace_back(t);
    if (edits.empty() && adds.empty()) return std::unexpected(Error::other(std::string(DESC_NOTHING_TO_EDIT)));

    BatchEditReport report;
    std::vector<KeyedText> en_list, zh_list;
    std::unordered_set<StableId> emptied;
    for (const StableId& key : keys) {
        ++report.scanned;
        auto asset = QC_TRY(repo.get_asset(key));
        if (!asset) continue;
        // The English and Chinese columns go through the same edit, each into its own write list.
        for (auto [old, list] : {std::pair{&asset->description, &en_list}, std::pair{&asset->description_zh, &zh_list}}) {
            if (!has_text(*old)) continue;
            std::string edited = apply_desc_edits(**old, edits, adds);
            if (edited == **old) continue;
            // A column that the edits would blank is not written. The key is counted once in
            // emptied, however many of its columns would be blanked.
            if (translate::text::is_blank(edited)) emptied.insert(key);
            else list->emplace_back(key, std::move(edited));
        }
    }
    auto written = QC_TRY(repo.batch_set_descriptions(en_list, zh_list, true));

    // One item per key written, in the order the keys first appear; a later text wins.
    std::unordered_map<StableId, std::size_t> index;
    // Items are built from what the repository reports as written, not from the edits asked for,
    // so changed counts the keys actually written.
    auto item_of = [&](const StableId& id) -> BatchEditItem& {
        auto [it, fresh] = index.try_emplace(id, report.items.size());
        if (fresh) report.items.push_back({id.volume_uuid, id.rel_path, std::nullopt, std::nullopt});
        return report.items[it->second];
    };
    for (auto& [id, text] : written.en) item_of(id).description = std::move(text);
    for (auto& [id, text] : written.zh) item_of(id).description_zh = std::move(text);
    report.changed = report.items.size();
    report.emptied = emptied.size();
    return report;
}

Result<RestoreDescReport> restore_desc_from_file(Repository& repo, const std::vector<StableId>& keys,
                                                 const EmbeddedDescReader& read_description) {
    RestoreDescReport report;
    std::vector<KeyedText> writes;
    for (const StableId& key : keys) {
        ++report.scanned;
        auto asset = QC_TRY(repo.get_asset(key));
        if (!asset) continue;
        if (translate::text::is_blank(asset->abs_path)) {
            ++report.unreadable;
            continue;
        }
        // The file is opened only to check that it can be read, then closed before the reader is
        // called.
        if (int fd = ::open(asset->abs_path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
            ++report.unreadable;
            continue;
        } else {
            ::close(fd);
        }
        auto desc = read_description(asset->abs_path);
        if (!has_text(desc)) {
            ++report.no_meta;
            continue;
        }
        // A text equal to the stored one counts as restored but is neither written nor listed.
        ++report.restored;
        if (asset->description == desc) continue;
        report.items.push_back({key.volume_uuid, key.rel_path, *desc, asset->description_zh});
        writes.emplace_back(key, std::move(*desc));
    }
    if (!writes.empty()) QC_CHECK(repo.batch_set_description(writes, true));
    return report;
}

translate::ExtractCtx build_extract_ctx(Repository& repo, std::string_view volume_uuid) {
    translate::ExtractCtx ctx;
    ctx.library_name = repo.volume_root_name(volume_uuid);
    ctx.library_words = translate::library_phrase_of(ctx.library_name);
    auto paths = repo.volume_rel_paths(volume_uuid);
    // If the relative paths cannot be read, noisy words are worked out from an empty list and the
    // error is dropped.
    ctx.noisy_words = translate::noisy_dir_words(paths ? *paths : std::vector<std::string>{});
    return ctx;
}

Result<BatchExtractReport> batch_extract_desc(Repository& repo, const std::vector<StableId>& keys,
                                              const ExtractOptions& options) {
    BatchExtractReport report;
    std::vector<KeyedText> en_list, zh_list;
    // Each volume's context is asked for once per batch.
    std::unordered_map<std::string, std::shared_ptr<const translate::ExtractCtx>> contexts;
    auto context_of = [&](const std::string& volume) -> const translate::ExtractCtx& {
        // operator[] inserts an empty pointer on first use, which marks a volume whose context is
        // still to be built. A supplied ctx_of replaces the repository-built context.
        auto& slot = contexts[volume];
        if (!slot)
            slot = options.ctx_of ? options.ctx_of(volume)
                                  : std::make_shared<const translate::ExtractCtx>(build_extract_ctx(repo, volume));
        return *slot;
    };

    for (std::size_t n = 1; n <= keys.size(); ++n) {
        const StableId& key = keys[n - 1];
        // n counts from 1, so pause runs before the 50th, the 100th and each further 50th key.
        if (n % kPauseEvery == 0 && options.pause) options.pause();
        ++report.scanned;
        auto asset = QC_TRY(repo.get_asset(key));
        if (!asset) continue;
        if (!options.overwrite && has_text(asset->description)) {
            ++report.skipped_has_desc;
            continue;
        }
        // Full mode works from the file name alone, with no folders or volume context. Otherwise
        // the relative path's segments and the volume's context feed the key description.
        auto pair = options.full_mode
                        ? translate::full_desc_from_name_and_dirs(asset->file_name, {})
                        : translate::key_desc_from_name_and_dirs(asset->file_name,
                                                                 translate::rel_path_segments(key.rel_path),
                                                                 context_of(key.volume_uuid));
        if (!pair || translate::text::is_blank(pair->first)) {
            ++report.skipped_no_words;
            continue;
        }
        std::optional<std::string> zh;
        // The generated Chinese text is used only when it has text and the stored one is empty,
        // unless overwrite is set.
        if (has_text(pair->second) && (!has_text(asset->description_zh) || options.overwrite)) zh = pair->second;
        en_list.emplace_back(key, pair->first);
        if (zh) zh_list.emplace_back(key, *zh);
        // Items list what was proposed, while wrote_en and wrote_zh count what the repository
        // reports as written, which may be fewer.
        report.items.push_back({key.volume_uuid, key.rel_path, std::move(pair->first), std::move(zh)});
    }
    // Only empty columns are filled, whatever "overwrite" says: a batch never replaces text.
    auto written = QC_TRY(repo.batch_set_descriptions(en_list, zh_list, false));
    report.wrote_en = written.en.size();
    report.wrote_zh = written.zh.size();
    return report;
}

Result<CleanVendorReport> clean_vendor_descriptions(Repository& repo, bool dry_run,
                                                    const std::optional<std::string>& volume,
                                                    const OptionalList& online) {
    auto keys = QC_TRY(maintenance::find_vendor_garbage_descriptions(repo, volume, online));
    const std::uint64_t found = keys.size();
    // A dry run, or finding nothing, clears nothing but still reports how many were found.
    if (keys.empty() || dry_run) return CleanVendorReport{0, dry_run, found};
    return CleanVendorReport{QC_TRY(repo.clear_garbage_descriptions(keys)), false, found};
}

Result<DescTailReport> clean_desc_tails(Repository& repo, bool dry_run, const std::optional<std::string>& volume,
                                        const std::optional<std::string>& dir, const OptionalList& online) {
    DescTailReport report;
    std::vector<KeyedText> en_updates, zh_updates;
    std::int64_t after = 0;
    for (;;) {
        auto page = QC_TRY(repo.desc_tail_targets(after, kTailPage, volume, dir, online));
        if (page.empty()) break;
        for (const DescTarget& row : page) {
            const std::string en = row.description.value_or("");
            // tail_cut resets emptied on each call, so the English result is added to the report
            // before the Chinese call reuses the flag. One row can add two.
            bool emptied = false, changed = false;
            if (auto cut = tail_cut(en, emptied)) {
                // Samples keep the first kTailSamples English cuts, with the before and after
                // texts each shortened to kSampleChars characters.
                if (report.samples.size() < kTailSamples)
                    report.samples.push_back({file_name_of(row.id.rel_path), first_chars(en, kSampleChars),
                                              first_chars(*cut, kSampleChars)});
                en_updates.emplace_back(row.id, std::move(*cut));
                ++report.changed_en;
                changed = true;
            }
            report.emptied += emptied;
            // A Chinese description written by hand is never overwritten, so it is not counted.
            if (!row.desc_locked) {
                if (auto cut = tail_cut(row.description_zh.value_or(""), emptied)) {
                    zh_updates.emplace_back(row.id, std::move(*cut));
                    ++report.changed_zh;
                    changed = true;
                }
                report.emptied += emptied;
            }
            ++report.scanned;
            report.affected += changed;
            after = row.rowid;
        }
    }
    // Updates from every page are held in memory and written in one call; a dry run builds the
    // same report without writing.
    if (!dry_run) QC_CHECK(repo.batch_set_descriptions(en_updates, zh_updates, true));
    return report;
}

}  // namespace descriptions

}  // namespace quarn_core
