// Checks the compiled-in translation tables as data: their exact text shapes, their sizes
// (within a stated tolerance of the figures the tables are built to), the entries that the
// translators' documented behaviour depends on, and a set of real look-ups that a sound
// editor relies on. The parsing here is deliberately small and local so that the tables are
// checked independently of the loaders.
//
// Tolerance: the pair and record totals may differ from their figures by 1%, every other
// count and the byte sizes by 5% (never less than 2).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::data {
// Declared with the library's names, so the test links against the compiled-in texts and reads
// them byte for byte.
extern const std::string_view en_zh_json;
extern const std::string_view sense_tsv;
extern const std::string_view library_tags_tsv;
extern const std::string_view zh_en_primary;
extern const std::string_view zh_en_secondary;
}  // namespace quarn_core::data

namespace {

namespace data = quarn_core::data;

// True when actual lies within max(2, expected × fraction) of expected. A figure of 27 at 5% gives
// a slack of 2 rather than 1.35, and 4493 at 1% gives 44.93.
bool near(std::size_t actual, std::size_t expected, double fraction) {
  const double slack = std::max(2.0, static_cast<double>(expected) * fraction);
  // The difference is taken in whichever order keeps the unsigned subtraction from wrapping.
  const double diff = actual > expected ? static_cast<double>(actual - expected)
                                        : static_cast<double>(expected - actual);
  return diff <= slack;
}
// actual is evaluated again for the failure message, which gtest builds only when the check fails.
#define EXPECT_NEAR_COUNT(actual, expected, fraction) \
  EXPECT_TRUE(near((actual), (expected), (fraction))) << #actual << " = " << (actual) << ", figure " << (expected)

// Strict UTF-8 decoding; nullopt on any malformed, overlong or surrogate sequence.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: 0xxxxxxx means one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. Anything else, including a stray continuation byte, gives 0 and fails, and so
    // does a sequence cut off by the end of the text.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte, and each continuation byte then adds six bits. For
    // example, E2 82 AC goes 0x2, then 0x82, then 0x20AC.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // Every byte after the lead must have the form 10xxxxxx.
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point each length may carry; anything smaller is an overlong form, such as
    // C0 80 for 0. The upper bound also rejects lead bytes F5 to F7, which pass the length test
    // but give values above 0x10FFFF.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Malformed text becomes an empty string, so all_cjk is false for it and has_cjk finds nothing.
std::u32string u32(std::string_view s) {
  auto d = decode_utf8(s);
  return d ? *d : std::u32string{};
}

// Encodes without checking its input. Callers pass only decoded text or U"" literals.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Covers CJK Extension A, the main unified block, the compatibility ideographs and Extension B.
// Kana, hangul and CJK punctuation such as the ideographic comma fall outside.
bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

// An empty or malformed text is never all CJK.
bool all_cjk(std::string_view s) {
  const auto cps = u32(s);
  return !cps.empty() && std::all_of(cps.begin(), cps.end(), is_cjk);
}

bool has_cjk(std::string_view s) {
  const auto cps = u32(s);
  return std::any_of(cps.begin(), cps.end(), is_cjk);
}

// Keeps empty fields: "a,,b" gives three parts, "" gives one empty part, and a trailing separator
// adds an empty last field.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Counts space-separated fields, so a double space or an edge space adds a word; the key test
// checks for those before counting.
std::size_t word_count(std::string_view s) { return split(s, ' ').size(); }

// Only A to Z change; every other byte, including each byte of a UTF-8 sequence, passes through
// unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- EN_ZH_JSON -----------------------------------------------------------------------------

struct Pair {
  std::string_view key, value;
};

// Reads the dictionary by its exact line shape; any line that breaks it is reported.
std::vector<Pair> parse_en_zh(std::string_view text, std::vector<std::string>& faults) {
  std::vector<Pair> pairs;
  // The fault is recorded, but reading goes on.
  if (text.empty() || text.back() != '\n') faults.push_back("text does not end with a line feed");
  auto lines = split(text, '\n');
  // The final line feed leaves an empty last field. It is dropped here so that the last line is
  // the closing brace.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines.front() != "{" || lines.back() != "}") {
    faults.push_back("missing brace lines");
    return pairs;
  }
  // last marks the pair just before the closing brace. No comma is stripped from that pair, so a
  // comma there fails the closing-quote check below.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 2 == lines.size();
    if (!last && line.ends_with(',')) line.remove_suffix(1);
    // The first quote-colon-space-quote splits the key from the value.
    const auto sep = line.find("\": \"");
    if (!line.starts_with(" \"") || !line.ends_with('"') || sep == std::string_view::npos || line.size() < 6) {
      faults.push_back("bad line " + std::to_string(i + 1) + ": " + std::string(lines[i]));
      continue;
    }
    // For the line ` "dog": "狗"` the separator is at 5. The key is then bytes 2 to 4, and the
    // value runs from byte 9 up to the closing quote, three bytes here.
    Pair p{line.substr(2, sep - 2), line.substr(sep + 4, line.size() - sep - 5)};
    // A quote left inside either part is reported, but the pair is still kept.
    if (p.key.find('"') != std::string_view::npos || p.value.find('"') != std::string_view::npos)
      faults.push_back("quotation mark inside line " + std::to_string(i + 1));
    pairs.push_back(p);
  }
  return pairs;
}

// Parsed once on first use and shared by the tests below. Its faults are dropped here because
// TextHasTheExactLineShape reports them.
const std::vector<Pair>& en_zh() {
  static const std::vector<Pair> pairs = [] {
    std::vector<std::string> faults;
    return parse_en_zh(data::en_zh_json, faults);
  }();
  return pairs;
}

// emplace keeps the first value of a repeated key; the repeat itself is caught by the key test.
const std::map<std::string, std::string>& en_zh_map() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    for (const auto& p : en_zh()) out.emplace(std::string(p.key), std::string(p.value));
    return out;
  }();
  return m;
}

TEST(EnZhTable, TextHasTheExactLineShape) {
  std::vector<std::string> faults;
  const auto pairs = parse_en_zh(data::en_zh_json, faults);
  // faults.front() is only evaluated when the check fails, so it never runs on an empty vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_TRUE(decode_utf8(data::en_zh_json).has_value());
  // With no backslash there are no JSON escapes, so the raw bytes between the quotes are the
  // strings themselves, which is what the line parser relies on.
  EXPECT_EQ(data::en_zh_json.find('\\'), std::string_view::npos);
  EXPECT_EQ(data::en_zh_json.find('\r'), std::string_view::npos);
  // The last pair carries no comma; every other does.
  EXPECT_TRUE(data::en_zh_json.ends_with("\"\n}\n"));
  EXPECT_NEAR_COUNT(pairs.size(), 4493u, 0.01);
  EXPECT_NEAR_COUNT(data::en_zh_json.size(), 101063u, 0.05);
}

TEST(EnZhTable, KeysAreLowerCaseWordsOfOneToThreeWithoutRepeats) {
  std::set<std::string_view> seen;
  // Indexed by word count 1 to 3. The ASSERT below ends the test before any other count is used as
  // an index.
  std::size_t by_words[4] = {};
  std::vector<std::string_view> odd;  // keys holding anything but a-z, 0-9 and single spaces
  for (const auto& [key, value] : en_zh()) {
    EXPECT_TRUE(seen.insert(key).second) << "repeated key " << key;
    ASSERT_FALSE(key.empty());
    EXPECT_FALSE(key.front() == ' ' || key.back() == ' ' || key.find("  ") != std::string_view::npos) << key;
    const auto n = word_count(key);
    ASSERT_TRUE(n >= 1 && n <= 3) << key;
    ++by_words[n];
    // lower_ascii changes only A to Z, so this checks that no key holds an upper-case ASCII
    // letter.
    EXPECT_EQ(lower_ascii(key), key);
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 ") != std::string_view::npos) odd.push_back(key);
  }
  EXPECT_NEAR_COUNT(by_words[1], 4178u, 0.05);
  EXPECT_NEAR_COUNT(by_words[2], 288u, 0.05);
  EXPECT_NEAR_COUNT(by_words[3], 27u, 0.05);
  std::sort(odd.begin(), odd.end());
  // These are the only keys allowed punctuation.
  EXPECT_EQ(odd, (std::vector<std::string_view>{"5.1", "5.1 surround", "sci-fi"}));
}

TEST(EnZhTable, KeysFormASortedBodyAndASortedRunOfLaterPhrases) {
  const auto& pairs = en_zh();
  std::vector<std::size_t> breaks;  // positions where the key order falls back
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    EXPECT_NE(pairs[i - 1].key, pairs[i].key);
    // A key smaller than the one before it starts a new run.
    if (pairs[i].key < pairs[i - 1].key) breaks.push_back(i);
  }
  ASSERT_EQ(breaks.size(), 1u) << "expected exactly two ascending runs";
  // The single break is the index of the first later phrase, so it also equals the length of the
  // sorted body.
  const std::size_t body = breaks.front();
  EXPECT_NEAR_COUNT(body, 4450u, 0.01);
  EXPECT_NEAR_COUNT(pairs.size() - body, 43u, 0.05);
  // Every key of the second run is a phrase of two or more words.
  for (std::size_t i = body; i < pairs.size(); ++i) EXPECT_GE(word_count(pairs[i].key), 2u) << pairs[i].key;
}

TEST(EnZhTable, ValuesArePlainChineseWithFewAlternativesAndExceptions) {
  std::size_t slashed = 0, with_digits = 0;
  std::vector<std::string_view> without_cjk;
  for (const auto& [key, value] : en_zh()) {
    EXPECT_FALSE(value.empty()) << key;
    // No value holds a space or a TAB.
    EXPECT_EQ(value.find_first_of(" \t"), std::string_view::npos) << key << " -> " << value;
    if (value.find('/') != std::string_view::npos) {
      ++slashed;
      // Each alternative of a slashed value must be all CJK, so a leading, trailing or doubled
      // slash fails through its empty part.
      for (auto part : split(value, '/')) EXPECT_TRUE(all_cjk(part)) << key << " -> " << value;
    }
    if (value.find_first_of("0123456789") != std::string_view::npos) ++with_digits;
    // Decided by code point after decoding, so a malformed value also lands here.
    if (!has_cjk(value)) without_cjk.push_back(value);
  }
  EXPECT_NEAR_COUNT(slashed, 61u, 0.05);
  EXPECT_LE(with_digits, 6u);
  EXPECT_EQ(without_cjk.size(), 3u);
  // Each of the three must hold at least one upper-case ASCII letter.
  for (auto v : without_cjk) EXPECT_NE(v, lower_ascii(v)) << "an English value keeps its own letter case";
}

TEST(EnZhTable, ManyKeysHaveTheirPlainSForm) {
  const auto& m = en_zh_map();
  std::size_t with_s = 0;
  // count gives 0 or 1, so this counts the keys whose form with a trailing s is also a key; "door"
  // counts when "doors" is present.
  for (const auto& [key, value] : m) with_s += m.count(key + "s");
  EXPECT_NEAR_COUNT(with_s, 1743u, 0.05);
  // A plural pair shares its Chinese where the word is a plain noun.
  for (const char* w : {"door", "explosion", "footstep", "helicopter", "car horn", "gun shot", "ceiling fan"}) {
    // Only the presence of the plural key is checked here.
    ASSERT_TRUE(m.count(std::string(w) + "s")) << w;
  }
}

TEST(EnZhTable, EntriesTheTranslatorsRelyOn) {
  const auto& m = en_zh_map();
  const std::pair<const char*, const char*> rows[] = {
      {"above", "上方"},          {"abstract", "抽象"},     {"accelerate", "加速"},     {"chopper", "斩波"},
      {"choppers", "斩波"},       {"helicopter", "直升机"}, {"surround", "环绕"},       {"gun", "枪/枪械"},
      {"gun shot", "枪声"},       {"explosion", "爆炸"},    {"stop", "停止"},           {"quick", "快速"},
      {"dog", "狗"},              {"bark", "犬吠"},         {"fly by", "飞掠"},         {"transitions", "转场/过渡"},
      {"2 week old", "2周大"},    {"6 month old", "6个月大"}, {"set", "一组"},          {"below", "下方"},
      {"deboarding", "下机"},     {"panther", "黑豹"},      {"applaud", "鼓掌"},        {"snort", "鼻息声"},
      {"twister", "龙卷风"},
  };
  // ASSERT_NE stops at the first missing key, before its value is read.
  for (const auto& [key, value] : rows) {
    auto it = m.find(key);
    ASSERT_NE(it, m.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  // Keys that description extraction must know (file-name and folder key words).
  for (const char* key : {"door slam", "heavy", "wood", "room tone", "office", "future", "of", "on", "5.1", "5.1 surround",
                          "sci-fi"})
    EXPECT_TRUE(m.count(key)) << key;
}

TEST(EnZhTable, EntriesThatMustStayAbsent) {
  const auto& m = en_zh_map();
  // Inflected forms resolved through their stems, articles that must translate to nothing,
  // and phrases that would swallow the words of the documented examples.
  for (const char* key : {"stopped", "stopp", "stoppe", "quickly", "barking", "barke", "dog barking", "accelerating",
                          "accelerat", "a", "an", "the", "xyz", "123", "xyz 123", "01", "wood 01", "heavy wood 01",
                          "door slam heavy", "room tone office", "office of", "office of the", "of the",
                          "of the future", "the future", "helicopter fly"})
    EXPECT_FALSE(m.count(key)) << key;
  // No phrase may begin with "helicopter ". The longest-phrase match in known_phrases therefore
  // takes "helicopter" as one word and can then take "fly by".
  for (const auto& [key, value] : m) EXPECT_FALSE(key.starts_with("helicopter ")) << key;
}

// ---- SENSE_TSV and LIBRARY_TAGS_TSV ---------------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The row rule both tables are read with: trimmed lines, "#" comments, TAB fields.
std::vector<std::vector<std::string_view>> tsv_rows(std::string_view text) {
  std::vector<std::vector<std::string_view>> rows;
  for (auto line : split(text, '\n')) {
    line = trim(line);
    // Blank lines, and lines whose first byte after trimming is '#', are skipped.
    if (line.empty() || line.front() == '#') continue;
    auto fields = split(line, '\t');
    // A line with fewer than three TAB fields is dropped without a report.
    if (fields.size() < 3) continue;
    // Fields are trimmed after splitting, so spaces around a TAB are not part of any value.
    for (auto& f : fields) f = trim(f);
    rows.push_back(fields);
  }
  return rows;
}

TEST(SideTables, SenseTableHoldsTheTwoHelicopterRows) {
  const std::string_view text = data::sense_tsv;
  // The text opens with a UTF-8 byte-order mark followed by a comment marker.
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF#"));
  EXPECT_TRUE(decode_utf8(text).has_value());
  // The byte size is checked with a wider 15% tolerance.
  EXPECT_NEAR_COUNT(text.size(), 1335u, 0.15);
  const auto rows = tsv_rows(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "helicopter");
  EXPECT_EQ(rows[0][1], "chopper");
  EXPECT_EQ(rows[0][2], "直升机");
  EXPECT_EQ(rows[0][3], "同段出现 Helicopter 时，Chopper 也是直升机（航空器语境）");
  EXPECT_EQ(rows[1][0], "helicopter");
  EXPECT_EQ(rows[1][1], "choppers");
  EXPECT_EQ(rows[1][2], "直升机");
  EXPECT_EQ(rows[1][3], "同上（复数）");
}

// Lower-case alphanumeric words, as the tag matcher splits both folder names and tags.
std::vector<std::string> ascii_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    // Only ASCII letters and digits build words. Every other byte, including each byte of a UTF-8
    // sequence, ends the current word, so "5.1" gives "5" and "1".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(lower_ascii(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(lower_ascii(cur));
  return words;
}

TEST(SideTables, LibraryTagTableHasThreeLongTagsAndOneShortTag) {
  const std::string_view text = data::library_tags_tsv;
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF#"));
  EXPECT_TRUE(decode_utf8(text).has_value());
  EXPECT_LT(text.size(), 3072u);
  const auto rows = tsv_rows(text);
  ASSERT_EQ(rows.size(), 4u);
  const std::string long_en = "5.1 surround elements imaging composition drone sounds trailers";
  const std::string long_zh = "5.1 环绕元素 影像元素 配乐 持续音 预告片";
  const std::string short_en = "imaging composition drone sounds trailers";
  const std::string short_zh = "影像元素 配乐 持续音 预告片";
  // The nine words are 5, 1, surround, elements, imaging, composition, drone, sounds and trailers.
  EXPECT_EQ(ascii_words(long_en).size(), 9u);
  // The short tag is the tail of the long one in both languages.
  EXPECT_TRUE(long_en.ends_with(short_en) && long_zh.ends_with(short_zh));
  std::size_t long_rows = 0, short_rows = 0;
  for (const auto& r : rows) {
    // Rows are counted by their English and Chinese fields only.
    if (r[1] == long_en && r[2] == long_zh) ++long_rows;
    if (r[1] == short_en && r[2] == short_zh) ++short_rows;
  }
  EXPECT_EQ(long_rows, 3u);
  EXPECT_EQ(short_rows, 1u);
  // Keys are phrases of several words, and none begins another, so row order never hides a row.
  for (const auto& a : rows) {
    const auto ka = ascii_words(a[0]);
    EXPECT_GE(ka.size(), 2u) << a[0];
    for (const auto& b : rows) {
      const auto kb = ascii_words(b[0]);
      // Skipping shorter keys keeps std::equal inside kb. An equal-length match would mean a
      // repeated key, which also fails.
      if (&a == &b || kb.size() < ka.size()) continue;
      EXPECT_FALSE(std::equal(ka.begin(), ka.end(), kb.begin())) << a[0] << " begins " << b[0];
    }
  }
}

// ---- ZH_EN_PRIMARY and ZH_EN_SECONDARY ------------------------------------------------------

struct Record {
  std::string zh, en;
};

std::vector<Record> parse_records(std::string_view text) {
  std::vector<Record> out;
  auto lines = split(text, '\n');
  // Checked inside the helper, so the failure is recorded against whichever test first calls it.
  EXPECT_TRUE(text.ends_with('\n'));
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto line : lines) {
    const auto f = split(line, '\t');
    // Each line must split into exactly two TAB fields; other lines are reported and left out.
    EXPECT_EQ(f.size(), 2u) << line;
    if (f.size() == 2) out.push_back({std::string(f[0]), std::string(f[1])});
  }
  return out;
}

const std::vector<Record>& primary() {
  // Parsed once. Record order matters because lookup_run takes the first match.
  static const auto r = parse_records(data::zh_en_primary);
  return r;
}
const std::vector<Record>& secondary() {
  static const auto r = parse_records(data::zh_en_secondary);
  return r;
}

bool lower_words(std::string_view en) {
  // True only for non-empty text made of single-spaced words of lower-case ASCII letters and
  // digits.
  if (en.empty() || en.front() == ' ' || en.back() == ' ' || en.find("  ") != std::string_view::npos) return false;
  return en.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 ") == std::string_view::npos;
}

TEST(ZhEnTables, PrimaryShape) {
  EXPECT_TRUE(decode_utf8(data::zh_en_primary).has_value());
  const auto& recs = primary();
  EXPECT_NEAR_COUNT(recs.size(), 1254u, 0.01);
  std::map<std::size_t, std::size_t> by_len, by_words;
  std::map<std::string, std::size_t> seen;
  for (const auto& r : recs) {
    const auto cps = u32(r.zh);
    ++by_len[cps.size()];
    ++by_words[word_count(r.en)];
    ++seen[r.zh];
    EXPECT_TRUE(lower_words(r.en)) << r.zh << " -> " << r.en;
    const bool digits = r.zh.find_first_of("0123456789") != std::string::npos;
    // Records holding ASCII digits are exempt from the all-CJK rule.
    if (!digits) {
      EXPECT_TRUE(all_cjk(r.zh)) << r.zh;
    }
  }
  EXPECT_NEAR_COUNT(by_len[1], 257u, 0.05);
  EXPECT_NEAR_COUNT(by_len[2], 868u, 0.05);
  EXPECT_NEAR_COUNT(by_len[3], 111u, 0.05);
  EXPECT_NEAR_COUNT(by_len[4], 16u, 0.05);
  EXPECT_EQ(by_len[5], 2u);
  // The operator[] reads above insert lengths 1 to 5, so a size of 5 means no other length occurs,
  // not even 0.
  EXPECT_EQ(by_len.size(), 5u);
  EXPECT_NEAR_COUNT(by_words[1], 1225u, 0.01);
  EXPECT_NEAR_COUNT(by_words[2], 27u, 0.05);
  EXPECT_EQ(by_words[3], 2u);
  std::size_t repeated = 0;
  // Counts the distinct Chinese texts that occur in more than one record.
  for (const auto& [zh, n] : seen) repeated += n > 1;
  EXPECT_NEAR_COUNT(repeated, 11u, 0.05);

  // The first six records and the last four are pinned by position.
  const std::vector<std::pair<std::string, std::string>> head = {
      {"枪", "gun"},           {"手枪", "pistol"},  {"步枪", "rifle"},
      {"机枪", "machine gun"}, {"冲锋枪", "submachine gun"}, {"霰弹枪", "shotgun"}};
  const std::vector<std::pair<std::string, std::string>> tail = {
      {"下降", "descend"}, {"上升", "ascend"}, {"落下", "fall"}, {"坠毁", "crash"}};
  ASSERT_GE(recs.size(), head.size() + tail.size());
  for (std::size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(recs[i].zh, head[i].first);
    EXPECT_EQ(recs[i].en, head[i].second);
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(recs[recs.size() - tail.size() + i].zh, tail[i].first);
    EXPECT_EQ(recs[recs.size() - tail.size() + i].en, tail[i].second);
  }
}

TEST(ZhEnTables, SecondaryShape) {
  EXPECT_TRUE(decode_utf8(data::zh_en_secondary).has_value());
  const auto& recs = secondary();
  EXPECT_NEAR_COUNT(recs.size(), 918u, 0.01);
  std::map<std::size_t, std::size_t> by_len;
  std::size_t reversals = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    ++by_len[u32(r.zh).size()];
    EXPECT_TRUE(all_cjk(r.zh)) << r.zh;
    EXPECT_TRUE(lower_words(r.en) && word_count(r.en) == 1) << r.zh << " -> " << r.en;
    // Byte order of UTF-8 is code-point order; strictly ascending also rules out repeats.
    if (i > 0) {
      EXPECT_LT(recs[i - 1].zh, r.zh);
    }
    const auto it = en_zh_map().find(r.en);
    // Counts records whose English maps back to the same Chinese in the English-to-Chinese table.
    reversals += it != en_zh_map().end() && it->second == r.zh;
  }
  EXPECT_NEAR_COUNT(by_len[2], 678u, 0.05);
  EXPECT_NEAR_COUNT(by_len[3], 170u, 0.05);
  EXPECT_NEAR_COUNT(by_len[4], 70u, 0.05);
  // As in PrimaryShape, the reads above inserted lengths 2, 3 and 4, so only those lengths occur.
  EXPECT_EQ(by_len.size(), 3u);
  EXPECT_NEAR_COUNT(reversals, 896u, 0.05);
  ASSERT_GE(recs.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"一组", "set"},     {"上方", "above"},   {"下方", "below"},    {"下机", "deboarding"},
      {"黑豹", "panther"}, {"鼓掌", "applaud"}, {"鼻息声", "snort"}, {"龙卷风", "twister"}};
  // ends holds the first four records, then the last four.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(recs[i].zh, ends[i].first);
    EXPECT_EQ(recs[i].en, ends[i].second);
    EXPECT_EQ(recs[recs.size() - 4 + i].zh, ends[4 + i].first);
    EXPECT_EQ(recs[recs.size() - 4 + i].en, ends[4 + i].second);
  }
}

// The greedy window lookup: longest window first (4 down to 1), primary before secondary,
// first equal record wins; a character nothing covers leaves the whole run untranslated.
std::optional<std::string> lookup_run(const std::u32string& run) {
  std::vector<std::string> parts;
  for (std::size_t p = 0; p < run.size();) {
    std::optional<std::string> hit;
    // The window never reaches past the end of the run.
    std::size_t n = std::min<std::size_t>(4, run.size() - p);
    // n is unsigned: after a miss at n = 1 it becomes 0 and the loop stops.
    for (; n >= 1 && !hit; --n) {
      const std::string window = utf8(run.substr(p, n));
      for (const auto* table : {&primary(), &secondary()}) {
        // A linear scan, so the first equal record in table order wins.
        const auto it = std::find_if(table->begin(), table->end(), [&](const Record& r) { return r.zh == window; });
        if (it != table->end()) {
          hit = it->en;
          break;
        }
      }
      // Moves past the window that matched; hit then ends the window loop.
      if (hit) p += n;
    }
    // One uncovered character rejects the whole run.
    if (!hit) return std::nullopt;
    parts.push_back(*hit);
  }
  // Parts are joined with single spaces. An empty run gives an empty string, not nullopt.
  std::string out;
  for (const auto& s : parts) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(ZhEnTables, FirstRecordOfARepeatedChineseTextWins) {
  EXPECT_EQ(lookup_run(U"喷气"), "jet");
  EXPECT_EQ(lookup_run(U"嘶嘶"), "hiss");
  // The three-character window matches at once, so the run is not split into shorter windows.
  EXPECT_EQ(lookup_run(U"冲锋枪"), "submachine gun");
  EXPECT_EQ(lookup_run(U"枪"), "gun");
  // Each of these single characters must be covered on its own.
  for (const auto& single : {U"雷", U"雨", U"风", U"火", U"水", U"门", U"狗", U"猫"}) {
    EXPECT_TRUE(lookup_run(single).has_value()) << utf8(single);
  }
}

TEST(ZhEnTables, ChineseQueriesReachEnglishSoundNames) {
  const std::pair<std::u32string, std::string> cases[] = {
      {U"脚步声", "footsteps"},   {U"雷声", "thunder"},         {U"玻璃破碎", "glass break"},
      {U"汽车喇叭", "car horn"},  {U"爆炸", "explosion"},       {U"狗叫", "bark"},
      {U"下雨", "rain"},          {U"关门", "door close"},      {U"直升机", "helicopter"},
      {U"鸟叫", "bird"},          {U"键盘打字", "keyboard typing"}, {U"木门吱嘎", "door creak"},
      {U"吊扇", "ceiling fan"},   {U"排气扇", "exhaust fan"},   {U"龙卷风", "tornado"},
  };
  // Each query must translate whole, to exactly the English joined from its matched windows.
  for (const auto& [query, english] : cases) EXPECT_EQ(lookup_run(query), english) << utf8(query);
  // Every kind of fan the search treats as a synonym needs English phrases to search with.
  for (const auto& fan : {U"电风扇", U"电扇", U"台扇", U"吊扇", U"落地扇", U"排气扇", U"排风扇", U"换气扇"}) {
    const auto en = lookup_run(fan);
    ASSERT_TRUE(en.has_value()) << utf8(fan);
    EXPECT_NE(en->find("fan"), std::string::npos) << utf8(fan);
  }
}

// ---- Descriptions from file names -----------------------------------------------------------

// Words of a file name as the dictionary sees them: camel case split, lower-cased.
std::vector<std::string> name_words(std::string_view name) {
  std::string spaced;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char prev = i ? name[i - 1] : '\0';
    const bool up = c >= 'A' && c <= 'Z', prev_low = prev >= 'a' && prev <= 'z';
    const bool prev_up = prev >= 'A' && prev <= 'Z';
    const bool next_low = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
    // A space goes before an upper-case letter that follows a lower-case letter or a digit. One
    // also goes before a digit after a lower-case letter, and before the last capital of an
    // upper-case run when a lower-case letter follows. "HTTPServer" becomes "HTTP Server", and
    // "DoorSlam_01" becomes "Door Slam_01".
    if (i && ((up && (prev_low || (prev >= '0' && prev <= '9'))) || (c >= '0' && c <= '9' && prev_low) ||
              (up && prev_up && next_low)))
      spaced += ' ';
    spaced += c;
  }
  // Underscores and other punctuation then split the words, and every word is lower-cased.
  return ascii_words(spaced);
}

// The longest known phrase (up to three words) wins, left to right; stop words drop out.
std::string known_phrases(const std::vector<std::string>& words) {
  // A stop word found in the table still uses up its position; it is only left out of the result.
  static const std::set<std::string> stop = {"a", "an", "of", "or", "to", "in", "on", "at", "by", "the", "and", "for", "with"};
  std::string out;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t taken = 0;
    // Tries the three-, two- and one-word phrase at i. The unsigned len becomes 0 after a miss at
    // 1, which ends the loop.
    for (std::size_t len = std::min<std::size_t>(3, words.size() - i); len >= 1 && !taken; --len) {
      std::string phrase = words[i];
      for (std::size_t k = 1; k < len; ++k) phrase += " " + words[i + k];
      if (en_zh_map().count(phrase)) {
        if (!stop.count(phrase)) out += (out.empty() ? "" : " ") + phrase;
        taken = len;
      }
    }
    // An unknown word is skipped one step. "RoomTone_Office_Of_The_Future" gives room tone,
    // office, of (dropped as a stop word), the (unknown, skipped) and future.
    i += taken ? taken : 1;
  }
  return out;
}

TEST(EnZhTable, SoundFileNamesAreFullyKnown) {
  const std::pair<const char*, const char*> cases[] = {
      {"Door Wood Creak Slow", "door wood creak slow"},
      {"Gun Shot Distant Rifle", "gun shot distant rifle"},
      {"Rain Heavy On Tin Roof", "rain heavy tin roof"},
      {"Crowd Cheer Stadium Large", "crowd cheer stadium large"},
      {"DoorSlam_Heavy_Wood_01", "door slam heavy wood"},
      {"RoomTone_Office_Of_The_Future", "room tone office future"},
      {"Helicopter Fly By", "helicopter fly by"},
      {"Explosion Debris Metal Large", "explosion debris metal large"},
      {"Footsteps Gravel Running", "footsteps gravel running"},
      {"Glass Break Bottle Smash", "glass break bottle smash"},
      {"XYZ_123", ""},
  };
  for (const auto& [name, key_words] : cases) {
    const auto words = name_words(name);
    EXPECT_EQ(known_phrases(words), key_words) << name;
    // An empty expected string marks a name with no known words, and its words are not checked.
    if (*key_words) {
      // Every word has its own entry, so a word-by-word translation leaves no English behind.
      // Articles and bare numbers are left out: they translate to nothing or to themselves.
      for (const auto& w : words) {
        // Skips "the" and words made only of digits.
        if (w != "the" && w.find_first_not_of("0123456789") != std::string::npos) {
          EXPECT_TRUE(en_zh_map().count(w)) << name << ": " << w;
        }
      }
    }
  }
}

}  // namespace
