/*
 * Parses the embedded UCS data texts and builds the lookup index from them. split_lines and split
 * return views into the source text, so their results stay valid only while that text does.
 * build_index loads the main-category rows first, then the full UCS table, which adds categories
 * and CatIDs and supplies a main row for any category lacking one, then the vendor word list.
 * index() builds the result once under std::call_once, and every caller reads that single copy.
 */
#include "quarn_core/ucs_table.hpp"

#include <mutex>

#include "white_space.hpp"

namespace quarn_core::data {
extern const std::string_view ucs_table;
extern const std::string_view ucs_main_categories;
extern const std::string_view ucs_vendor_categories;
extern const std::string_view ucs_vote_stop_words;
}  // namespace quarn_core::data

namespace quarn_core::ucs_table {

namespace {

// The result always has at least one piece, and empty pieces are kept: "a||b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = line.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(line.substr(start));
            return pieces;
        }
        pieces.push_back(line.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Empty text yields no lines, and a trailing newline adds no empty last line.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        // Only a CR directly before an LF is stripped; a CR ending text that has no final LF is
        // kept.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::vector<UcsFullEntry> parse_ucs_table(std::string_view text) {
    std::vector<UcsFullEntry> entries;
    for (std::string_view line : split_lines(text)) {
        auto f = split(line, '|');
        // Blank lines and lines with fewer than three fields are skipped.
        if (f.size() < 3) continue;
        // Fields past the seventh are dropped by the same resize.
        f.resize(7);  // missing Chinese and synonym fields read as empty
        entries.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return entries;
}

// The table is parsed again on every call; the entries view into data::ucs_table.
std::vector<UcsFullEntry> ucs_full_entries() { return parse_ucs_table(data::ucs_table); }

std::vector<std::string_view> parse_stop_list(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::string_view line : split_lines(text)) {
        line = white_space::trim(line);
        if (!line.empty()) words.push_back(line);
    }
    return words;
}

const std::vector<std::string_view>& vote_stop_words() {
    // A function-local static is initialized once and thread-safely, so the list is parsed on
    // first use only.
    static const std::vector<std::string_view> words = parse_stop_list(data::ucs_vote_stop_words);
    return words;
}

}  // namespace quarn_core::ucs_table

namespace quarn_core::ucs {

namespace {

// Only ASCII letters change, so UTF-8 bytes pass through untouched.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Main-category table: "name|key|Chinese name" per line; other lines are skipped.
std::vector<MainRow> parse_main_table(std::string_view text) {
    std::vector<MainRow> rows;
    for (std::string_view line : ucs_table::split_lines(text)) {
        std::size_t a = line.find('|');
        if (a == std::string_view::npos) continue;
        std::size_t b = line.find('|', a + 1);
        if (b == std::string_view::npos) continue;
        // A line with fewer than two separators is skipped. A third separator is optional: without
        // it the Chinese name runs to the end of the line, and with it any later fields are
        // ignored.
        std::size_t c = line.find('|', b + 1);
        rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1),
                        line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1)});
    }
    return rows;
}

void add_vendor_rows(UcsIndex& ix, std::string_view text) {
    for (std::string_view line : ucs_table::split_lines(text)) {
        // Trailing whitespace is trimmed first so that a whitespace-only line counts as empty.
        line = white_space::trim_end(line);
        // Only a "#" in the first byte makes a comment. The header line starts with the
        // byte-order mark instead, and is dropped below for having no TAB.
        if (line.empty() || line.front() == '#') continue;
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view word = white_space::trim(line.substr(0, tab));
        if (word.empty()) continue;
        std::string_view rest = line.substr(tab + 1);
        // Only the second field is read, trimmed; any further TAB-separated fields are ignored.
        std::string_view value = white_space::trim(rest.substr(0, rest.find('\t')));
        std::optional<std::string_view> main;
        // "-" marks a word that maps to no main category and is stored as nullopt. A later line
        // with the same normal form replaces an earlier one.
        if (value != "-") main = value;
        ix.vendor_by_norm.insert_or_assign(norm(word), main);
    }
}

}  // namespace

std::string norm(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Non-ASCII characters are all bytes >= 0x80, so a byte walk drops them whole.
    for (char c : text) {
        // For example, "Foot-Steps 2" becomes "FOOTSTEPS2".
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
        else if (c >= 'a' && c <= 'z') out.push_back(ascii_upper(c));
    }
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

UcsIndex build_index(std::string_view ucs_text, std::string_view main_text, std::string_view vendor_text) {
    UcsIndex ix;

    for (const MainRow& row : parse_main_table(main_text)) {
        ix.main_by_norm.insert_or_assign(norm(row.name), row);  // later rows replace
        ix.main_by_key.try_emplace(upper(row.key), row);        // first row wins
    }

    for (const ucs_table::UcsFullEntry& e : ucs_table::parse_ucs_table(ucs_text)) {
        std::string n = norm(e.category);
        // The first spelling seen for a category is the one kept.
        ix.category_by_norm.try_emplace(n, e.category);
        // A Category without a main-category row gets one made from its first line.
        const MainRow made{e.category, e.category, e.category_cn};
        // try_emplace keeps any real main row loaded above; a made row only fills a gap.
        ix.main_by_norm.try_emplace(n, made);
        ix.main_by_key.try_emplace(upper(e.category), made);

        const SubRow sub{e.cat_id, e.category, e.category_cn, e.subcategory_cn};
        // A later line with the same CatID replaces the earlier one here, while rows_by_category
        // keeps both.
        ix.row_by_cat_id.insert_or_assign(upper(e.cat_id), sub);
        ix.rows_by_category[n].push_back(sub);
        if (!e.subcategory.empty())
            ix.refs_by_subcategory[norm(e.subcategory)].push_back({e.category, e.subcategory_cn, e.cat_id});
    }

    add_vendor_rows(ix, vendor_text);
    return ix;
}

const UcsIndex& index() {
    // Never freed: scan threads may still classify while the process exits.
    static std::once_flag once;
    static const UcsIndex* built = nullptr;
    std::call_once(once, [] {
        // Concurrent first callers wait until the build finishes. If build_index throws, the flag
        // stays unset and the next call tries again.
        built = new UcsIndex(build_index(data::ucs_table, data::ucs_main_categories, data::ucs_vendor_categories));
    });
    return *built;
}

}  // namespace quarn_core::ucs
