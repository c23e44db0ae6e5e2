// Chinese descriptions: single writes with their lock flag, coverage counts, clearing, and
// the batch translation of catalogue pages. Translation itself runs without the lock; the
// page read, the locked count and the write each take it on their own.
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/translate_texts.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

// Writes the six coverage counts under fixed keys; ordered_json keeps them in this order.
void to_json(nlohmann::ordered_json& j, const TranslationStats& s) {
    j = nlohmann::ordered_json{{"total", s.total},
                               {"translated", s.translated},
                               {"untranslated", s.untranslated},
                               {"locked", s.locked},
                               {"untranslatable", s.untranslatable},
                               {"translatedReal", s.translated_real}};
}

// last_rowid is the cursor to pass as after_rowid on the next call, and done tells whether that
// call is still needed.
void to_json(nlohmann::ordered_json& j, const TranslateBatchReport& r) {
    j = nlohmann::ordered_json{{"scanned", r.scanned},     {"translated", r.translated},
                               {"skipped_locked", r.skipped_locked},
                               {"no_source", r.no_source}, {"no_dict", r.no_dict},
                               {"last_rowid", r.last_rowid}, {"done", r.done}};
}

namespace {

// A NULL lock flag counts as unlocked, so rows that never had the flag set are treated like ones
// set to 0.
constexpr std::string_view kUnlocked = "COALESCE(desc_locked, 0) = 0";
constexpr std::string_view kLocked = "COALESCE(desc_locked, 0) = 1";
// TRIM here strips spaces only, so a description made of nothing but spaces counts as blank.
constexpr std::string_view kBlankZh = "(description_zh IS NULL OR TRIM(description_zh) = '')";

// Conditions joined with " AND ", and the texts bound to their placeholders in order.
struct Filter {
    // Each condition is a bare SQL term; sql() supplies the joining " AND ".
    std::vector<std::string> conditions;
    std::vector<std::string> params;
    // Placeholder number of params[0]; the batch read sets it to 3 because ?1 and ?2 are bound
    // separately.
    int first = 1;

    // Number of the next free placeholder: with first = 3 and two texts already added it returns
    // 5, so conditions must be pushed together with their texts.
    int next() const { return first + static_cast<int>(params.size()); }
    // With no conditions this returns an empty string; every caller below adds at least one
    // condition first.
    std::string sql() const {
        std::string out;
        for (const auto& c : conditions) {
            if (!out.empty()) out += " AND ";
            out += c;
        }
        return out;
    }
};

// The volume, the folder below which rows lie (exact, case-sensitive byte range) and, without
// a volume, the online list; placeholders numbered on from the filter's texts.
void add_scope(Filter& f, const std::optional<std::string>& volume, const std::optional<std::string>& dir,
               const OptionalList& online) {
    if (volume) {
        // The placeholder is taken from next() before the text is pushed, so the number and the
        // text stay in step.
        f.conditions.push_back(fmt::format("volume_uuid = ?{}", f.next()));
        f.params.push_back(*volume);
    }
    if (dir) {
        // A dir of only white space adds no folder condition at all.
        std::string_view folder = translate::trim_white(*dir);
        if (!folder.empty()) {
            const sqlite::FolderBounds b = sqlite::folder_bounds(folder);
            // The folder bounds take two consecutive placeholders, lo and lo + 1, which is why
            // b.lo and b.hi are pushed in that order.
            const int lo = f.next();
            f.conditions.push_back(
                sqlite::below_folder_sql("rel_path", fmt::format("?{}", lo), fmt::format("?{}", lo + 1)));
            f.params.push_back(b.lo);
            f.params.push_back(b.hi);
        }
    }
    // The online list applies only when no single volume is named; scope_clause is numbered on
    // from next() so its texts follow ours.
    if (!volume) {
        sqlite::ScopeClause sc = sqlite::scope_clause(std::nullopt, online, f.next());
        if (!sc.sql.empty()) {
            // scope_clause yields its SQL with a leading " AND ", which is cut off here because
            // Filter::sql adds the joins itself.
            f.conditions.push_back(sc.sql.substr(std::string_view(" AND ").size()));
            for (auto& p : sc.params) f.params.push_back(std::move(p));
        }
    }
}

// Counts come back as signed 64-bit values; anything below zero is reported as 0.
std::uint64_t non_negative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

Result<std::int64_t> count_where(sqlite::Connection& conn, const Filter& f) {
    auto st = QC_TRY(conn.prepare(fmt::format("SELECT COUNT(*) FROM assets WHERE {}", f.sql())));
    // The texts are bound starting at f.first, matching the numbers that add_scope and next() gave
    // out.
    st.bind_all(f.first, f.params);
    // A COUNT without GROUP BY yields one row, so only a step error is of interest here.
    QC_TRY(st.step());
    return st.get_i64(0);
}

// The columns a batch needs from each page row: description and file name choose the translation
// source, and category is used again for the Chinese index.
struct PageRow {
    std::int64_t rowid = 0;
    std::string file_name;
    std::optional<std::string> description;
    std::optional<std::string> category;
};

// zh_name and zh_cat are split into characters before the lock is taken, so the write phase only
// binds them.
struct WriteEntry {
    std::int64_t rowid = 0;
    std::string zh;
    std::string zh_name;
    std::string zh_cat;
};

}  // namespace

// The lookup, the update and the rebuild of both full-text rows share one transaction, so an error
// at any step returns before the commit.
Status SqliteRepository::set_description_zh(const StableId& id, std::string_view description_zh, bool locked) {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    std::int64_t rowid = 0;
    {
        auto st = QC_TRY(conn_.prepare("SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
        st.bind(1, id.volume_uuid).bind(2, id.rel_path);
        // An unknown key is an error; nothing has been written at that point.
        if (!QC_TRY(st.step()))
            return std::unexpected(Error::database(
                fmt::format(fmt::runtime(translate::texts::ZH_WRITE_NO_ASSET), id.volume_uuid, id.rel_path)));
        rowid = QC_TRY(st.get_i64(0));
    }
    auto update = QC_TRY(conn_.prepare("UPDATE assets SET description_zh = ?1, desc_locked = ?2 WHERE rowid = ?3"));
    QC_CHECK(update.bind(1, description_zh).bind(2, locked ? 1 : 0).bind(3, rowid).execute());
    // The English full-text table keeps its own copy of description_zh, which must follow the
    // asset row.
    auto fts = QC_TRY(conn_.prepare("UPDATE assets_fts SET description_zh = ?1 WHERE rowid = ?2"));
    QC_CHECK(fts.bind(1, description_zh).bind(2, rowid).execute());
    // The Chinese row is deleted and inserted again rather than updated, so all three of its
    // columns are rebuilt.
    auto del = QC_TRY(conn_.prepare("DELETE FROM assets_fts_zh WHERE rowid = ?1"));
    QC_CHECK(del.bind(1, rowid).execute());
    // A failed read or a missing value gives an empty string rather than failing the write.
    auto text_of = [&](const char* sql) -> std::string {
        auto st = conn_.prepare(sql);
        if (!st) return {};
        st->bind(1, rowid);
        auto row = st->step();
        if (!row || !*row) return {};
        auto v = st->get_text(0);
        return v ? *v : std::string();
    };
    // File name and category are read back from the row because the Chinese index holds them too,
    // split into single characters.
    const std::string file_name = text_of("SELECT file_name FROM assets WHERE rowid = ?1");
    const std::string category = text_of("SELECT category FROM assets WHERE rowid = ?1");
    auto ins = QC_TRY(conn_.prepare(
        "INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat) VALUES (?1,?2,?3,?4)"));
    QC_CHECK(ins.bind(1, rowid)
                 .bind(2, cjk::split_cjk_chars(file_name))
                 .bind(3, cjk::split_cjk_chars(description_zh))
                 .bind(4, cjk::split_cjk_chars(category))
                 .execute());
    return tx.commit();
}

Result<TranslationStats> SqliteRepository::translation_stats(const std::optional<std::string>& volume,
                                                             const OptionalList& online) {
    std::lock_guard lock(mu_);
    // The scope clause is appended after "WHERE 1 = 1", so its leading AND attaches there.
    const sqlite::ScopeClause sc = sqlite::scope_clause(volume, online, 1);
    TranslationStats s;
    {
        auto st = QC_TRY(conn_.prepare(fmt::format(
            "SELECT COUNT(*),\n"
            "COALESCE(SUM(CASE WHEN description_zh IS NOT NULL AND TRIM(description_zh) <> ''\n"
            "THEN 1 ELSE 0 END), 0),\n"
            "COALESCE(SUM(CASE WHEN COALESCE(desc_locked, 0) = 1 THEN 1 ELSE 0 END), 0)\n"
            "FROM assets WHERE 1 = 1{}",
            sc.sql)));
        st.bind_all(1, sc.params);
        QC_TRY(st.step());
        s.total = non_negative(QC_TRY(st.get_i64(0)));
        s.translated = non_negative(QC_TRY(st.get_i64(1)));
        s.locked = non_negative(QC_TRY(st.get_i64(2)));
    }
    // Counts untranslatable rows that still carry Chinese text; those are not counted as real
    // translations.
    std::uint64_t unreal = 0;
    auto st = QC_TRY(
        conn_.prepare(fmt::format("SELECT description, file_name, description_zh FROM assets WHERE 1 = 1{}", sc.sql)));
    st.bind_all(1, sc.params);
    // Every row in scope is read here, because whether a real English source exists is decided in
    // C++, not in SQL.
    while (QC_TRY(st.step())) {
        auto description = QC_TRY(st.get_opt<std::string>(0));
        auto file_name = QC_TRY(st.get_text(1));
        auto zh = QC_TRY(st.get_opt<std::string>(2));
        if (translate::has_real_english_source(description, file_name)) continue;
        ++s.untranslatable;
        if (zh && !translate::trim_white(*zh).empty()) ++unreal;
    }
    // Subtraction that stops at zero, so the derived counts never wrap around.
    auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    // Example: total 100, translated 40, untranslatable 10 of which 3 have text: translated_real
    // is 37 and untranslated is 100 − 10 − 37 = 53.
    s.translated_real = minus(s.translated, unreal);
    s.untranslated = minus(minus(s.total, s.untranslatable), s.translated_real);
    return s;
}

Result<std::uint64_t> SqliteRepository::clear_translations(std::string_view scope,
                                                           const std::optional<std::string>& volume,
                                                           const OptionalList& online) {
    Filter f;
    // "all" also clears locked rows; any other scope leaves them alone.
    f.conditions.emplace_back(scope == "all" ? "1 = 1" : kUnlocked);
    // Clearing takes no folder, only the volume or the online list.
    add_scope(f, volume, std::nullopt, online);
    const std::string where = f.sql();

    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    std::int64_t count = 0;
    {
        // The count is taken inside the transaction before clearing, and only rows that actually
        // had text are counted.
        auto st = QC_TRY(conn_.prepare(fmt::format(
            "SELECT COUNT(*) FROM assets\nWHERE {}\nAND description_zh IS NOT NULL AND TRIM(description_zh) <> ''",
            where)));
        st.bind_all(1, f.params);
        QC_TRY(st.step());
        count = QC_TRY(st.get_i64(0));
    }
    // The WHERE text tests only the lock flag and scope, never description_zh, so nulling it first
    // does not change which rows the two index updates select.
    for (const std::string& sql :
         {fmt::format("UPDATE assets SET description_zh = NULL WHERE {}", where),
          fmt::format("UPDATE assets_fts SET description_zh = '' WHERE rowid IN\n(SELECT rowid FROM assets WHERE {})",
                      where),
          fmt::format("UPDATE assets_fts_zh SET zh_desc = '' WHERE rowid IN\n(SELECT rowid FROM assets WHERE {})",
                      where)}) {
        auto st = QC_TRY(conn_.prepare(sql));
        st.bind_all(1, f.params);
        QC_CHECK(st.execute());
    }
    QC_CHECK(tx.commit());
    return non_negative(count);
}

Result<std::uint64_t> SqliteRepository::translate_estimate(std::string_view mode,
                                                           const std::optional<std::string>& volume,
                                                           const std::optional<std::string>& dir,
                                                           const OptionalList& online) {
    Filter f;
    f.conditions.emplace_back(kUnlocked);
    // Mirrors the page filter of translate_batch without its rowid cursor, so it estimates how
    // many rows the batches will visit.
    if (mode != "all") f.conditions.emplace_back(kBlankZh);
    add_scope(f, volume, dir, online);
    std::lock_guard lock(mu_);
    return non_negative(QC_TRY(count_where(conn_, f)));
}

Result<TranslateBatchReport> SqliteRepository::translate_batch(std::int64_t after_rowid, std::uint64_t limit,
                                                               std::string_view mode, std::string_view engine,
                                                               const std::optional<std::string>& volume,
                                                               const std::optional<std::string>& dir,
                                                               const std::optional<std::string>& target,
                                                               const OptionalList& online) {
    const bool all = mode == "all";
    TranslateBatchReport report;
    report.last_rowid = after_rowid;

    // 1. The page, read under the lock.
    std::vector<PageRow> page;
    {
        Filter f;
        // ?1 is the rowid cursor and ?2 the page size; the scope texts are numbered from ?3.
        f.first = 3;
        f.conditions = {"rowid > ?1", std::string(kUnlocked)};
        if (!all) f.conditions.emplace_back(kBlankZh);
        add_scope(f, volume, dir, online);
        constexpr auto kNoLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // A limit of 0 reads the whole scope; any limit is capped at the int64 maximum so the cast
        // cannot go negative.
        const auto page_limit = static_cast<std::int64_t>(limit == 0 ? kNoLimit : std::min(limit, kNoLimit));
        std::lock_guard lock(mu_);
        auto st = QC_TRY(conn_.prepare(fmt::format(
            "SELECT rowid, file_name, description, category FROM assets\nWHERE {} ORDER BY rowid LIMIT ?2", f.sql())));
        st.bind(1, after_rowid).bind(2, page_limit).bind_all(3, f.params);
        while (QC_TRY(st.step())) {
            PageRow r;
            r.rowid = QC_TRY(st.get_i64(0));
            r.file_name = QC_TRY(st.get_text(1));
            r.description = QC_TRY(st.get_opt<std::string>(2));
            r.category = QC_TRY(st.get_opt<std::string>(3));
            page.push_back(std::move(r));
        }
    }

    // 2. Locked rows of the whole scope; a failure counts as none.
    {
        Filter f;
        f.conditions.emplace_back(kLocked);
        if (!all) f.conditions.emplace_back(kBlankZh);
        add_scope(f, volume, dir, online);
        std::lock_guard lock(mu_);
        auto n = count_where(conn_, f);
        // Counts locked rows across the whole scope, not just this page, so each call reports the
        // same figure.
        report.skipped_locked = n ? non_negative(*n) : 0;
    }

    report.scanned = page.size();
    // A full page is never reported as done: with limit 50 and exactly 50 rows left, the next call
    // reads none and reports done.
    report.done = limit == 0 || page.size() < limit;
    // An empty page keeps after_rowid, so the cursor never moves back.
    if (!page.empty()) report.last_rowid = page.back().rowid;

    // 3. Sources, then translation without the lock.
    std::vector<std::size_t> with_source;  // page positions
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < page.size(); ++i) {
        auto source = translate::translation_source(page[i].description, page[i].file_name);
        if (!source) {
            ++report.no_source;
            continue;
        }
        with_source.push_back(i);
        sources.push_back(std::move(*source));
    }
    // engine "model" chooses the model path; otherwise the dictionary is used, and the target
    // defaults to zh-CN.
    auto zh = translate::translate_sources(sources, engine == "model", target ? *target : std::string("zh-CN"));

    std::vector<WriteEntry> writes;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        // Results that do not count as a real translation are counted as no_dict and are not
        // written.
        if (!translate::is_real_translation(zh[k], sources[k])) {
            ++report.no_dict;
            continue;
        }
        const PageRow& row = page[with_source[k]];
        writes.push_back(WriteEntry{row.rowid, std::move(*zh[k]), cjk::split_cjk_chars(row.file_name),
                                    row.category ? cjk::split_cjk_chars(*row.category) : std::string()});
    }
    if (writes.empty()) return report;

    // 4. The write, in one transaction. The lock was let go while translating, so each row is
    // tested again: one locked (or, outside "all", filled) meanwhile is left as it is.
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // The conditions of the page read are repeated in the UPDATE because the rows may have changed
    // while the lock was released.
    const char* update_sql =
        all ? "UPDATE assets SET description_zh = ?1 WHERE rowid = ?2 AND COALESCE(desc_locked, 0) = 0"
            : "UPDATE assets SET description_zh = ?1 WHERE rowid = ?2 AND COALESCE(desc_locked, 0) = 0"
              " AND (description_zh IS NULL OR TRIM(description_zh) = '')";
    for (const WriteEntry& w : writes) {
        {
            auto st = QC_TRY(conn_.prepare_cached(update_sql));
            // Zero rows changed means the row was locked, filled or deleted in the meantime; it is
            // counted as no_dict and its index rows are left alone.
            if (QC_TRY(st->bind(1, w.zh).bind(2, w.rowid).execute()) == 0) {
                ++report.no_dict;
                continue;
            }
        }
        auto fts = QC_TRY(conn_.prepare_cached("UPDATE assets_fts SET description_zh = ?1 WHERE rowid = ?2"));
        QC_CHECK(fts->bind(1, w.zh).bind(2, w.rowid).execute());
        auto del = QC_TRY(conn_.prepare_cached("DELETE FROM assets_fts_zh WHERE rowid = ?1"));
        QC_CHECK(del->bind(1, w.rowid).execute());
        auto ins = QC_TRY(conn_.prepare_cached(
            "INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat)\nVALUES (?1, ?2, ?3, ?4)"));
        // The Chinese row is rebuilt from the file name and category as read with the page, with
        // the new description split into characters.
        ins->bind(1, w.rowid).bind(2, w.zh_name).bind(3, cjk::split_cjk_chars(w.zh)).bind(4, w.zh_cat);
        QC_CHECK(ins->execute());
        ++report.translated;
    }
    // The report is returned only after every write of the page has been committed together.
    QC_CHECK(tx.commit());
    return report;
}

}  // namespace quarn_core
