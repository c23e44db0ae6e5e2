/*
 * Gathers a file's catalogue properties. AudioFileProbe::probe opens the file through MediaFile
 * with full detail and takes rate, channels, bit depth, codec number and duration from the chosen
 * track. For a wav, bwf or wave extension it also walks the RIFF chunks itself in
 * read_wav_embedded, reading bext, LIST INFO, iXML, XMP/axml and ID3 chunks, each only up to a
 * byte cap. Category and keyword candidates from every chunk go into one Lists, where push_cat and
 * push_kw drop duplicates and junk, and are finally joined with " | " under length limits. The
 * description comes from whichever chunk sets it under each reader's rule, then passes through
 * clean_description.
 */
#include "quarn_audio/metadata.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "media_file.hpp"
#include "quarn_audio/source.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/vendor_text.hpp"

namespace quarn_audio::metadata {

namespace {

using quarn_core::Error;
using quarn_core::scanner::AudioProps;
namespace utf8 = quarn_core::utf8;

// Per-chunk read caps in bytes: a chunk longer than its cap is read only up to the cap, and the
// text readers then drop a cut UTF-8 character at the end.
constexpr std::size_t kBextCap = 256;
constexpr std::size_t kListCap = 65536;
constexpr std::size_t kIxmlCap = 1048576;
constexpr std::size_t kXmpCap = 262144;
constexpr std::size_t kId3Cap = 524288;
// At most this many chunks are visited, so a file full of tiny chunks cannot make the walk run
// long.
constexpr int kMaxChunks = 512;
// Length limits for the joined category and keyword strings; join_limited stops adding entries
// before a limit would be passed.
constexpr std::size_t kCategoryLimit = 300;
constexpr std::size_t kKeywordLimit = 1000;

// The catalogue's codec numbers (the `codec` column holds "CodecType(n)").
std::optional<unsigned> codec_number(AVCodecID id) {
    // Codecs not listed here leave the codec column empty, since probe only sets it when a number
    // is found.
    switch (id) {
        case AV_CODEC_ID_PCM_S32LE: return 256;
        case AV_CODEC_ID_PCM_S32BE: return 258;
        case AV_CODEC_ID_PCM_S24LE: return 260;
        case AV_CODEC_ID_PCM_S24BE: return 262;
        case AV_CODEC_ID_PCM_S16LE: return 264;
        case AV_CODEC_ID_PCM_S16BE: return 266;
        case AV_CODEC_ID_PCM_S8: return 268;
        case AV_CODEC_ID_PCM_U32LE: return 270;
        case AV_CODEC_ID_PCM_U32BE: return 272;
        case AV_CODEC_ID_PCM_U24LE: return 274;
        case AV_CODEC_ID_PCM_U24BE: return 276;
        case AV_CODEC_ID_PCM_U16LE: return 278;
        case AV_CODEC_ID_PCM_U16BE: return 280;
        case AV_CODEC_ID_PCM_U8: return 282;
        case AV_CODEC_ID_PCM_F32LE: return 284;
        case AV_CODEC_ID_PCM_F32BE: return 286;
        case AV_CODEC_ID_PCM_F64LE: return 288;
        case AV_CODEC_ID_PCM_F64BE: return 290;
        case AV_CODEC_ID_PCM_ALAW: return 292;
        case AV_CODEC_ID_PCM_MULAW: return 293;
        case AV_CODEC_ID_ADPCM_MS: return 515;
        case AV_CODEC_ID_ADPCM_IMA_WAV: return 516;
        case AV_CODEC_ID_VORBIS: return 4096;
        case AV_CODEC_ID_MP3: return 4099;
        case AV_CODEC_ID_AAC: return 4100;
        case AV_CODEC_ID_FLAC: return 8192;
        case AV_CODEC_ID_ALAC: return 8195;
        default: return std::nullopt;
    }
}

// ---- text helpers ----

bool is_ws(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Used by push_cat to reject entries made only of punctuation or symbols: a code point counts if
// it is alphabetic or in one of the three Unicode number categories.
bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Walks whole code points with utf8::next, remembering where the first kept one starts and where
// the last kept one ends. For "  ab " with blanks stripped, first is 2 and last_end is 4, giving
// "ab"; text that is all stripped gives an empty view.
template <typename Pred>
std::string_view trim_if(std::string_view s, Pred strip) {
    std::size_t first = std::string_view::npos, last_end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        if (!strip(utf8::next(s, pos))) {
            if (first == std::string_view::npos) first = at;
            last_end = pos;
        }
    }
    if (first == std::string_view::npos) return {};
    return s.substr(first, last_end - first);
}

std::string_view trim(std::string_view s) { return trim_if(s, is_ws); }

// Only A to Z change, so bytes of multi-byte UTF-8 sequences (all at 0x80 or above) pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The first offset at or after `from` where `needle` occurs, ASCII letters compared
// without case; npos when absent, for an empty needle, or one longer than the text.
std::size_t find_ascii_ignore_case(std::string_view hay, std::string_view needle, std::size_t from = 0) {
    // The size test is written as a subtraction from the remaining length, so from plus the needle
    // size never has to be computed past the text's end.
    if (needle.empty() || from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (eq_ignore_ascii_case(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    // Copies the text between matches and appends the replacement for each match; after the last
    // match the remaining tail is appended and the result returned.
    for (std::size_t pos = 0;;) {
        const std::size_t hit = s.find(from, pos);
        out.append(s.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
        if (hit == std::string_view::npos) return out;
        out.append(to);
        pos = hit + from.size();
    }
}

std::string unescape_xml(std::string_view text) {
    // "&amp;" is replaced last so an escaped entity stays literal: "&amp;lt;" becomes "&lt;", not
    // "<". Other numeric entities are left as they are.
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string s = replace_all(text, "&lt;", "<");
    s = replace_all(s, "&gt;", ">");
    s = replace_all(s, "&quot;", "\"");
    s = replace_all(s, "&apos;", "'");
    s = replace_all(s, "&#39;", "'");
    return replace_all(s, "&amp;", "&");
}

// Fixed-size text fields: NUL padding and blanks go, invalid UTF-8 is replaced.
std::optional<std::string> trim_fixed(std::string_view bytes) {
    const std::string text = utf8::sanitize(bytes);
    // NUL and space are stripped first because NUL is not whitespace for trim; for "Take 1"
    // followed by NUL padding this leaves "Take 1".
    std::string_view t = trim_if(text, [](char32_t c) { return c == U'\0' || c == U' '; });
    t = trim(t);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A read cut at a cap may end inside a UTF-8 sequence; that partial character is not part
// of the text and must not make the whole chunk invalid. Answers the length to keep.
std::size_t without_partial_utf8_tail(std::string_view s) {
    // Only the last three bytes are examined, since a cut sequence can leave at most three bytes
    // of a four-byte character. Example: "ab" followed by E2 82 (two of a three-byte sequence):
    // back 1 is a continuation byte, back 2 is a lead of length 3 > 2, so 2 bytes are kept. A
    // complete "€" at the end has its lead at back 3 with length 3, so all bytes are kept.
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(s[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        const std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        return len > back ? n - back : n;
    }
    return n;
}

// ---- lists ----

struct Lists {
    // Both lists keep insertion order, so the first chunks read win when join_limited has to leave
    // entries out.
    std::vector<std::string> categories;
    std::vector<std::string> keywords;
};

// Unescapes after trimming, then drops entries of one byte or less, entries with no letter or
// digit, and entries equal to an earlier one ignoring ASCII case; the first spelling seen is kept.
void push_cat(std::vector<std::string>& list, std::string_view text) {
    std::string v = unescape_xml(trim(text));
    if (v.size() <= 1) return;
    bool alnum = false;
    for (std::size_t pos = 0; pos < v.size() && !alnum;) alnum = is_alphanumeric(utf8::next(v, pos));
    if (!alnum) return;
    for (const auto& e : list)
        if (eq_ignore_ascii_case(e, v)) return;
    list.push_back(std::move(v));
}

// Keywords are not unescaped; entries shorter than three bytes are dropped and duplicates are
// detected only by exact, case-sensitive comparison.
void push_kw(std::vector<std::string>& list, std::string_view text) {
    std::string_view v = trim(text);
    if (v.size() < 3) return;
    if (std::find(list.begin(), list.end(), v) != list.end()) return;
    list.emplace_back(v);
}

// The first entry is always kept whole, even past the limit. Joining stops at the first entry that
// would not fit, and later shorter ones are not tried: with limit 10 and "abc", "defg", "h", the
// result is "abc | defg" (10 bytes), since adding " | h" would make 14.
std::optional<std::string> join_limited(const std::vector<std::string>& list, std::size_t limit) {
    if (list.empty()) return std::nullopt;
    std::string out = list.front();
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (out.size() + 3 + list[i].size() > limit) break;
        out += " | ";
        out += list[i];
    }
    return out;
}

// ---- XML-ish readers ----

std::optional<std::string> xml_tag_value(std::string_view text, std::string_view tag) {
    // The opening tag must be exactly "<tag>" with no attributes; tag names match without ASCII
    // case. The value runs to the first closing tag after it, and an empty value after trimming
    // answers nothing.
    const std::string open = fmt::format("<{}>", tag);
    const std::size_t a = find_ascii_ignore_case(text, open);
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t from = a + open.size();
    const std::size_t b = find_ascii_ignore_case(text, fmt::format("</{}>", tag), from);
    if (b == std::string_view::npos) return std::nullopt;
    std::string v = unescape_xml(trim(text.substr(from, b - from)));
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<std::string> xmp_prop(std::string_view text, std::string_view prop) {
    // Matches the "<prop" prefix, so the start tag may carry attributes; a start tag ending in
    // "/>" is an empty element and answers nothing.
    const std::size_t start = find_ascii_ignore_case(text, fmt::format("<{}", prop));
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t gt = text.find('>', start);
    if (gt == std::string_view::npos) return std::nullopt;
    if (gt > 0 && text[gt - 1] == '/') return std::nullopt;  // an empty element
    const std::size_t close = find_ascii_ignore_case(text, fmt::format("</{}>", prop), gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(gt + 1, close - gt - 1);

    // When the value holds an rdf:li list, only the first item's content is used.
    const std::size_t li = find_ascii_ignore_case(value, "<rdf:li");
    if (li != std::string_view::npos) {
        const std::size_t li_gt = value.find('>', li);
        if (li_gt == std::string_view::npos) return std::nullopt;
        const std::size_t li_end = find_ascii_ignore_case(value, "</rdf:li>", li_gt + 1);
        if (li_end == std::string_view::npos) return std::nullopt;
        value = value.substr(li_gt + 1, li_end - li_gt - 1);
    }

    // Any markup left in the value is removed by counting angle brackets, keeping only text
    // outside them: "<b>x</b>y" becomes "xy".
    std::string bare;
    int depth = 0;
    for (char c : value) {
        if (c == '<')
            ++depth;
        else if (c == '>')
            depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0)
            bare.push_back(c);
    }
    std::string v = unescape_xml(trim(bare));
    if (v.empty()) return std::nullopt;
    return v;
}

// Steinberg's attribute lists: <ATTR><NAME>…</NAME><VALUE>…</VALUE></ATTR>.
void parse_steinberg(std::string_view text, Lists& lists) {
    // Reads at most 256 ATTR elements; pos moves past each closing tag so the next search starts
    // after it.
    std::size_t pos = 0;
    for (int i = 0; i < 256; ++i) {
        const std::size_t a = find_ascii_ignore_case(text, "<ATTR>", pos);
        if (a == std::string_view::npos) break;
        // The offsets 6 and 7 are the lengths of "<ATTR>" and "</ATTR>".
        const std::size_t b = find_ascii_ignore_case(text, "</ATTR>", a + 6);
        if (b == std::string_view::npos) break;
        const std::string_view element = text.substr(a + 6, b - a - 6);
        pos = b + 7;
        // An attribute without a NAME gets an empty name, which matches no branch below, so it is
        // skipped.
        const std::string name = ascii_lower(xml_tag_value(element, "NAME").value_or(""));
        const auto value = xml_tag_value(element, "VALUE");
        if (!value) continue;
        if (name == "mediacomment" || name == "usertext_tags" || name == "usertext_title")
            push_kw(lists.keywords, *value);
        else if (name == "musicalcategory" || name == "mediacategorypost")
            push_cat(lists.categories, *value);
    }
}

// ---- ID3 ----

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
// ID3 synchsafe integers use seven bits per byte and ignore the top bit: bytes 00 00 02 01 give 2
// << 7 | 1 = 257.
std::uint32_t synchsafe32(const unsigned char* p) {
    return std::uint32_t(p[0] & 0x7F) << 21 | std::uint32_t(p[1] & 0x7F) << 14 | std::uint32_t(p[2] & 0x7F) << 7 |
           std::uint32_t(p[3] & 0x7F);
}

std::optional<std::string> id3_text(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    // The first byte names the text encoding: 0 maps each byte to the code point of the same value
    // (NUL becomes a space), 1 and 2 are UTF-16, and any other value is sanitized as UTF-8.
    const auto encoding = static_cast<unsigned char>(bytes[0]);
    std::string_view body = bytes.substr(1);
    std::string text;
    if (encoding == 0) {
        for (char ch : body) {
            const auto b = static_cast<unsigned char>(ch);
            utf8::append(text, b == 0 ? U' ' : static_cast<char32_t>(b));
        }
    } else if (encoding == 1 || encoding == 2) {
        // Encoding 1 carries a byte-order mark (little-endian when it is missing);
        // encoding 2 is UTF-16BE without one.
        bool big_endian = encoding == 2;
        if (body.size() >= 2) {
            const auto b0 = static_cast<unsigned char>(body[0]), b1 = static_cast<unsigned char>(body[1]);
            if (b0 == 0xFE && b1 == 0xFF) {
                big_endian = true;
                body.remove_prefix(2);
            } else if (b0 == 0xFF && b1 == 0xFE) {
                big_endian = false;
                body.remove_prefix(2);
            }
        }
        std::vector<char16_t> units;
        for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
            const auto lo = static_cast<unsigned char>(body[big_endian ? i + 1 : i]);
            const auto hi = static_cast<unsigned char>(body[big_endian ? i : i + 1]);
            const auto u = static_cast<char16_t>(hi << 8 | lo);
            // Decoding stops at the first NUL unit, so only the first string of a frame holding
            // several is kept.
            if (u == 0) break;
            units.push_back(u);
        }
        for (std::size_t i = 0; i < units.size(); ++i) {
            const char16_t u = units[i];
            // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                utf8::append(text, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                utf8::append(text, 0xFFFD);
            } else {
                utf8::append(text, u);
            }
        }
    } else {
        text = utf8::sanitize(body);
    }
    // NUL is stripped here as well because the UTF-8 branch can still carry it.
    std::string_view t = trim_if(text, [](char32_t c) { return c == U'\0' || c == U' ' || is_ws(c); });
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void parse_id3v2(std::string_view data, Lists& lists) {
    // The tag header is 10 bytes; byte 3 is the major version, and bit 0x40 of the flags byte
    // marks an extended header to skip.
    if (data.size() < 10 || data.substr(0, 3) != "ID3") return;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned version = b[3];
    std::size_t pos = 10;
    if (data.size() >= 14 && (b[5] & 0x40)) {
        // In version 3 the extended header's size excludes its own 4 size bytes, hence the extra
        // 4; in version 4 the synchsafe size includes them. A skip that lands past the data falls
        // back to the first frame position.
        if (version <= 3) {
            pos = 10 + std::size_t(be32(b + 10)) + 4;
        } else {
            const std::size_t size = synchsafe32(b + 10);
            if (size >= 4) pos = 10 + size;
        }
        if (pos >= data.size()) pos = 10;
    }
    while (pos + 10 <= data.size()) {
        const unsigned char* h = b + pos;
        for (int i = 0; i < 4; ++i)
            if (!((h[i] >= 'A' && h[i] <= 'Z') || (h[i] >= '0' && h[i] <= '9'))) return;
        // Version 4 frame sizes are synchsafe; earlier versions use plain big-endian sizes.
        const std::size_t size = version >= 4 ? synchsafe32(h + 4) : be32(h + 4);
        // A zero size or a frame running past the data read also ends the walk, which keeps every
        // body inside the buffer.
        if (size == 0 || size > data.size() - pos - 10) return;
        const std::string_view id = data.substr(pos, 4);
        const std::string_view body = data.substr(pos + 10, size);
        if (id == "TCON") {
            if (auto t = id3_text(body)) push_cat(lists.categories, *t);
        } else if (id == "COMM" && body.size() > 4) {
            const auto encoding = static_cast<unsigned char>(body[0]);
            const std::string_view rest = body.substr(4);
            std::size_t skip = 0;
            if (encoding == 1 || encoding == 2) {
                std::size_t i = 0;
                for (; i + 1 < rest.size(); i += 2)
                    if (rest[i] == '\0' && rest[i + 1] == '\0') break;
                // For UTF-16 the terminator is a NUL pair at an even offset, and the text starts
                // after it. With no terminator, at most one byte remains and nothing is decoded.
                // For one-byte encodings with no NUL, all of rest is taken as text.
                skip = i + 1 < rest.size() ? i + 2 : i;
            } else {
                const std::size_t nul = rest.find('\0');
                skip = nul == std::string_view::npos ? 0 : nul + 1;
            }
            // The encoding byte is put back in front of the text so id3_text decodes it with the
            // frame's encoding.
            std::string text(1, body[0]);
            text.append(rest.substr(skip));
            if (auto t = id3_text(text)) push_kw(lists.keywords, *t);
        }
        pos += 10 + size;
    }
}

// ---- RIFF ----

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void parse_list_info(std::string_view data, std::optional<std::string>& description, Lists& lists) {
    // The list type comes first, and only INFO lists are read. Each sub-chunk's body is clamped to
    // the bytes present, since the LIST chunk may have been cut at kListCap.
    if (data.size() < 12 || data.substr(0, 4) != "INFO") return;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t pos = 4;
    while (pos + 8 <= data.size()) {
        const std::string_view id = data.substr(pos, 4);
        const std::uint32_t size = le32(b + pos + 4);
        const std::string_view body = data.substr(pos + 8, std::min<std::size_t>(size, data.size() - pos - 8));
        if (id == "IGNR") {
            if (auto t = trim_fixed(body)) push_cat(lists.categories, *t);
        } else if (id == "ICMT" && !description) {
            description = trim_fixed(body);
        }
        // RIFF pads odd-sized chunks to an even length, so a size of 5 steps 6 bytes; a zero-size
        // sub-chunk ends the walk.
        const std::uint64_t step = std::uint64_t(size) + (size & 1);
        if (step == 0) break;
        pos += 8 + step;
    }
}

// Reads at the given offset without using a shared file position, looping over short reads and
// retrying when interrupted; end of file or an error answers false.
bool pread_exact(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

// An unopenable file or one whose bytes 8 to 11 are not "WAVE" gives an empty result. An unknown
// length counts as 0, so no chunks are walked.
EmbeddedMeta read_wav_embedded(const std::filesystem::path& path) {
    EmbeddedMeta meta;
    auto file = source::FileHandle::open_read(path);
    if (!file) return meta;
    const int fd = file->fd();
    const std::uint64_t length = file->length().value_or(0);
    unsigned char header[12];
    if (!pread_exact(fd, header, sizeof header, 0) || std::memcmp(header + 8, "WAVE", 4) != 0) return meta;

    Lists lists;
    std::uint64_t pos = 12;
    for (int visited = 0; visited < kMaxChunks; ++visited) {
        // The walk ends as soon as a full 8-byte chunk header no longer fits before the file's
        // length.
        if (pos + 8 > length) break;
        unsigned char h[8];
        if (!pread_exact(fd, h, sizeof h, pos)) break;
        const std::string_view id(reinterpret_cast<const char*>(h), 4);
        const std::uint32_t size = le32(h + 4);
        // Reads min(size, cap) bytes of the chunk's data; nothing when that fails.
        auto body = [&](std::size_t cap, bool text = false) -> std::optional<std::string> {
            std::string buf(std::min<std::size_t>(size, cap), '\0');
            if (!pread_exact(fd, buf.data(), buf.size(), pos + 8)) return std::nullopt;
            if (text && size > cap) return buf.substr(0, without_partial_utf8_tail(buf));
            return buf;
        };

        if (id == "bext") {
            meta.has_bwf = true;
            // The first 256 bytes of bext hold the Broadcast Wave description field. Unlike the
            // other readers, it replaces a description set by an earlier chunk.
            if (auto b = body(kBextCap, true)) meta.description = trim_fixed(*b);
        } else if (id == "LIST") {
            if (auto b = body(kListCap)) parse_list_info(*b, meta.description, lists);
        } else if (id == "iXML" || id == "ixml") {
            meta.has_bwf = true;
            // The whole iXML body must be valid UTF-8 or the chunk is skipped; a later iXML
            // chunk's catid replaces an earlier one.
            if (auto b = body(kIxmlCap, true); b && utf8::is_valid(*b)) {
                if (!meta.description) meta.description = xml_tag_value(*b, "description");
                if (auto c = xml_tag_value(*b, "category")) push_cat(lists.categories, *c);
                if (auto id_value = xml_tag_value(*b, "catid")) meta.cat_id = std::move(id_value);
                if (auto note = xml_tag_value(*b, "note")) push_kw(lists.keywords, *note);
                parse_steinberg(*b, lists);
            }
        } else if (id == "_PMX" || id == "axml") {
            // XMP and axml bodies give a description only when none is set yet, and their genre
            // becomes a category.
            if (auto b = body(kXmpCap, true); b && utf8::is_valid(*b)) {
                if (!meta.description) meta.description = xmp_prop(*b, "dc:description");
                if (auto genre = xmp_prop(*b, "xmpDM:genre")) push_cat(lists.categories, *genre);
            }
        } else if (id == "ID3 " || id == "id3 " || id == "ID32") {
            // A size of 10 or less cannot hold more than the 10-byte ID3 header, so such chunks
            // are not read.
            if (size > 10)
                if (auto b = body(kId3Cap)) parse_id3v2(*b, lists);
        }

        // Chunks step by their padded even size, as in parse_list_info.
        const std::uint64_t step = std::uint64_t(size) + (size & 1);
        if (step == 0) break;
        pos += 8 + step;
    }
    meta.category = join_limited(lists.categories, kCategoryLimit);
    meta.keywords = join_limited(lists.keywords, kKeywordLimit);
    return meta;
}

// Answers nothing when the trimmed text is judged vendor garbage, either before or after
// strip_vendor_tail, or when stripping leaves nothing.
std::optional<std::string> clean_description(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text);
    if (quarn_core::maintenance::is_vendor_garbage_description(t)) return std::nullopt;
    auto cut = quarn_core::maintenance::strip_vendor_tail(t);
    if (!cut || quarn_core::maintenance::is_vendor_garbage_description(*cut)) return std::nullopt;
    return cut;
}

quarn_core::Result<AudioProps> AudioFileProbe::probe(const std::filesystem::path& path) const {
    const std::optional<std::string> hint = media_file::extension_hint(path);
    auto file = media_file::MediaFile::open(path, hint, media_file::Detail::Full);
    if (!file) return std::unexpected(media_file::catalog_error(file.error()));

    AudioProps props;
    props.sample_rate = file->declared_rate();
    // The channel count is clamped to 65535 to fit the 16-bit field; a count of zero or less
    // leaves it unset.
    if (const int n = file->params()->ch_layout.nb_channels; n > 0)
        props.channels = static_cast<std::uint16_t>(std::min(n, 65535));
    props.bit_depth = file->declared_bits();
    // Codecs without a catalogue number leave codec unset rather than storing an empty string.
    if (auto n = codec_number(file->params()->codec_id)) props.codec = fmt::format("CodecType({})", *n);
    props.duration_sec = file->declared_duration();

    const std::string lower_ext = hint ? ascii_lower(*hint) : std::string();
    // Embedded metadata is chosen by extension alone, so a WAVE file with another extension gets
    // none. read_wav_embedded opens the file a second time on its own handle.
    if (lower_ext == "wav" || lower_ext == "bwf" || lower_ext == "wave") {
        EmbeddedMeta meta = read_wav_embedded(path);
        props.description = clean_description(meta.description);
        props.category = std::move(meta.category);
        props.cat_id = std::move(meta.cat_id);
        props.meta_keywords = std::move(meta.keywords);
        props.has_bwf = meta.has_bwf;
    }
    return props;
}

}  // namespace quarn_audio::metadata
