// Loaders of the compiled-in translation tables. Each parses its text once on first use;
// the parsed records are views into the embedded bytes.
#include "quarn_core/translate.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_text.hpp"

namespace quarn_core::data {
// The embedded table texts; the parsed records are views into these bytes.
extern const std::string_view en_zh_json;
extern const std::string_view sense_tsv;
extern const std::string_view library_tags_tsv;
extern const std::string_view zh_en_primary;
extern const std::string_view zh_en_secondary;
}  // namespace quarn_core::data

namespace quarn_core::translate {

namespace {

// Lines split at line feeds, a carriage return before one dropped.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    // Stops once the text is used up, so a final line feed adds no empty line, while empty lines
    // in the middle are still passed on: "a\r\nb\n" yields "a" and "b".
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// The row rule of the tab-separated tables: trimmed lines, blank and "#" lines skipped,
// trimmed fields, at least three of them. The byte-order mark is not white space, so a
// first line "\uFEFF# ..." is not a comment; having no tab it is dropped as too short.
template <typename F>
void for_each_tsv_row(std::string_view text, F&& f) {
    // Fields may be empty after trimming and fields beyond the third are passed on as well; each
    // table decides which fields it requires.
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = text::trim(raw);
        if (line.empty() || line.front() == '#') return;
        std::vector<std::string_view> fields;
        for (;;) {
            std::size_t tab = line.find('\t');
            fields.push_back(text::trim(line.substr(0, tab)));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        if (fields.size() >= 3) f(fields);
    });
}

}  // namespace

ZhEnTable::ZhEnTable(std::vector<ZhEnRecord> records) : records_(std::move(records)) {
    first_.reserve(records_.size());
    for (const auto& r : records_) first_.emplace(r.zh, r.en);
}

// nullopt only when zh is absent; a row stored with an empty English side returns a present, empty
// view.
std::optional<std::string_view> ZhEnTable::find(std::string_view zh) const {
    auto it = first_.find(zh);
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

// A scan for "key": "value" pairs rather than a full JSON parse. The text between the next two
// quote marks is taken as a key, and counts only if white space and then a colon follow it; the
// value is the text between the next two quotes after the colon. In {"x", "door": "门"} the string
// "x" has no colon after it, so the scan moves on and yields just (door, 门). Empty keys are
// dropped.
std::vector<DictPair> en_zh_dict(std::string_view text) {
    std::vector<DictPair> pairs;
    std::size_t pos = 0;
    for (;;) {
        std::size_t key_open = text.find('"', pos);
        if (key_open == std::string_view::npos) break;
        std::size_t key_close = text.find('"', key_open + 1);
        if (key_close == std::string_view::npos) break;
        std::size_t after = key_close + 1;
        while (after < text.size()) {
            std::size_t next = after;
            // utf8::next decodes one whole character, so multi-byte white space is skipped in one
            // step.
            if (!text::is_white(utf8::next(text, next))) break;
            after = next;
        }
        // Not a key: the search restarts past its closing quote, so that quote is never reused as
        // an opening one.
        if (after >= text.size() || text[after] != ':') {
            pos = key_close + 1;
            continue;
        }
        std::size_t value_open = text.find('"', after + 1);
        if (value_open == std::string_view::npos) break;
        std::size_t value_close = text.find('"', value_open + 1);
        if (value_close == std::string_view::npos) break;
        std::string_view key = text.substr(key_open + 1, key_close - key_open - 1);
        if (!key.empty()) pairs.push_back({key, text.substr(value_open + 1, value_close - value_open - 1)});
        pos = value_close + 1;
    }
    return pairs;
}

const std::vector<DictPair>& en_zh_dict() {
    // Parsed once, on the first call; the language makes that static initialization happen only
    // once, even with concurrent callers.
    static const std::vector<DictPair> loaded = en_zh_dict(data::en_zh_json);
    return loaded;
}

EnZhMap en_zh_map(std::span<const DictPair> pairs) {
    EnZhMap map;
    map.reserve(pairs.size());
    for (const auto& p : pairs) map.emplace(p.key, p.value);  // keeps the first of a repeated key
    return map;
}

const EnZhMap& en_zh_map() {
    static const EnZhMap map = en_zh_map(en_zh_dict());
    return map;
}

// A sense row is kept only when all three of its first fields are non-empty.
std::vector<SenseRow> sense_table(std::string_view text) {
    std::vector<SenseRow> rows;
    for_each_tsv_row(text, [&](const std::vector<std::string_view>& f) {
        if (!f[0].empty() && !f[1].empty() && !f[2].empty()) rows.push_back({f[0], f[1], f[2]});
    });
    return rows;
}

const std::vector<SenseRow>& sense_table() {
    static const std::vector<SenseRow> rows = sense_table(data::sense_tsv);
    return rows;
}

// The first field may be empty here; only the second and third must be set.
std::vector<LibraryTagRow> library_tag_rows(std::string_view text) {
    std::vector<LibraryTagRow> rows;
    for_each_tsv_row(text, [&](const std::vector<std::string_view>& f) {
        if (!f[1].empty() && !f[2].empty()) rows.push_back({f[0], f[1], f[2]});
    });
    return rows;
}

const std::vector<LibraryTagRow>& library_tag_rows() {
    static const std::vector<LibraryTagRow> rows = library_tag_rows(data::library_tags_tsv);
    return rows;
}

// These tables have their own line format: no comment lines and no field count. The Chinese is
// everything before the first tab and the English everything after it, trimmed, so a later tab
// stays inside the English. Lines without a tab, and rows with empty Chinese, are dropped.
std::vector<ZhEnRecord> zh_en_records(std::string_view text) {
    std::vector<ZhEnRecord> records;
    for_each_line(text, [&](std::string_view line) {
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        std::string_view zh = text::trim(line.substr(0, tab));
        std::string_view en = text::trim(line.substr(tab + 1));
        if (!zh.empty()) records.push_back({zh, en});
    });
    return records;
}

const ZhEnTable& zh_en_primary() {
    static const ZhEnTable table(zh_en_records(data::zh_en_primary));
    return table;
}

const ZhEnTable& zh_en_secondary() {
    static const ZhEnTable table(zh_en_records(data::zh_en_secondary));
    return table;
}

}  // namespace quarn_core::translate
