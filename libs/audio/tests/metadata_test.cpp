/*
 * Tests for the reader of texts embedded in WAV files and for the audio file probe. Small helpers
 * build RIFF chunks (bext, LIST/INFO, iXML, Steinberg attributes and ID3 tags) as byte strings and
 * hand them to the test_wav helpers, which wrap them in a WAV file in a temporary directory.
 * read_wav_embedded is checked on its own, and AudioFileProbe is checked on whether it carries the
 * same fields into AudioProps. The probe tests also compare rates, channels, bit depths, durations
 * and codec texts against fixture files and files built here, and check the error texts the probe
 * returns.
 */
#include "quarn_audio/metadata.hpp"

#include <gtest/gtest.h>

#include "wav_bytes.hpp"

namespace {

using namespace quarn_audio::metadata;
using quarn_core::scanner::AudioProps;
using namespace test_wav;
using namespace std::string_literals;

// ---- chunk builders ----

std::string bext(std::string_view description) {
    // The description goes at offset 0 of 602 zero bytes, so every shorter text is followed by NUL
    // padding that the reader has to trim.
    std::string body(602, '\0');
    body.replace(0, description.size(), description);
    return chunk("bext", body);
}

// The LIST body starts with the form type "INFO", followed by one sub-chunk per item. Each text
// gets a terminating NUL, so "Creak" is stored as 6 bytes.
std::string list_info(std::vector<std::pair<std::string, std::string>> items) {
    std::string body = "INFO";
    for (auto& [id, text] : items) body += chunk(id, text + '\0');
    return chunk("LIST", body);
}

// Builds the ATTR element shape (TYPE, NAME, VALUE) that the iXML reader is expected to match by
// NAME.
std::string steinberg_attr(std::string_view name, std::string_view value) {
    return "<ATTR><TYPE>string</TYPE><NAME>" + std::string(name) + "</NAME><VALUE>" + std::string(value) +
           "</VALUE></ATTR>";
}

// Synchsafe keeps 7 bits per byte, big-endian, with every high bit clear. For example, 200 becomes
// 00 00 01 48, because 200 >> 7 is 1 and 200 & 0x7F is 0x48. Bits above the 28th are lost.
std::string synchsafe(std::uint32_t v) {
    return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

// The size counts only the body. It is synchsafe for version 4 and plain big-endian (be32) for
// earlier versions, and it is followed by two zero flag bytes.
std::string id3_frame(std::string_view id, std::string_view body, unsigned version = 3) {
    const auto size = static_cast<std::uint32_t>(body.size());
    return std::string(id) + (version >= 4 ? synchsafe(size) : be32(size)) + std::string(2, '\0') + std::string(body);
}

// The header holds "ID3", the major version, revision 0 and a flags byte, which is 0x40 only when
// an extended header is given. The synchsafe size covers the extended header plus the frames, not
// the 10 header bytes.
std::string id3_tag(const std::string& frames, unsigned version = 3, std::string extended = {}) {
    const char flags = extended.empty() ? 0 : 0x40;
    return "ID3" + std::string{char(version), 0, flags} +
           synchsafe(static_cast<std::uint32_t>(extended.size() + frames.size())) + extended + frames;
}

// Calls pcm16_wav with 8000 Hz and one channel. The probe test below reads the result as 16
// frames, i.e. 16/8000 s.
std::string wav_with(std::vector<std::string> chunks) { return pcm16_wav(8000, 1, 16, std::move(chunks)); }

// Each test gets its own TempDir. read writes the bytes under the given name (x.wav unless told
// otherwise) and returns what read_wav_embedded finds there.
struct EmbeddedTest : ::testing::Test {
    TempDir dir;
    EmbeddedMeta read(const std::string& bytes, const std::string& name = "x.wav") {
        return read_wav_embedded(dir.write(name, bytes));
    }
};

// The same file is read twice, directly and through the probe. This shows the probe copying each
// field: the iXML NOTE arrives as meta_keywords, and description_zh stays empty.
TEST_F(EmbeddedTest, BextAndIxmlFillEveryField) {
    const std::string ixml =
        "<?xml version=\"1.0\"?><BWFXML><CATEGORY>DOORS</CATEGORY><CATID>DOORWood</CATID>"
        "<NOTE>wooden door</NOTE></BWFXML>";
    const auto path = dir.write("door.wav", wav_with({bext("Door slam"), chunk("iXML", ixml)}));
    // Field order, as the probe checks below confirm: description, category, cat_id, keywords,
    // has_bwf.
    const EmbeddedMeta want{"Door slam", "DOORS", "DOORWood", "wooden door", true};
    EXPECT_EQ(read_wav_embedded(path), want);

    auto props = AudioFileProbe().probe(path);
    ASSERT_TRUE(props.has_value()) << props.error().display();
    EXPECT_EQ(props->description, "Door slam");
    EXPECT_EQ(props->category, "DOORS");
    EXPECT_EQ(props->cat_id, "DOORWood");
    EXPECT_EQ(props->meta_keywords, "wooden door");
    EXPECT_TRUE(props->has_bwf);
    EXPECT_EQ(props->description_zh, std::nullopt);
}

TEST_F(EmbeddedTest, DescriptionSourcesInFileOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<std::string> want;
    };
    const std::string xmp =
        "<x:xmpmeta><rdf:RDF><rdf:Description><dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">"
        "Rain &amp; thunder</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>";
    // The cases pin down the order rules. A blank bext that follows ICMT leaves no description,
    // while one that precedes ICMT lets ICMT fill it. An iXML description after ICMT does not
    // replace it. Entities are decoded, surrounding blanks are trimmed, nested tags are removed,
    // and an empty first dc:description wins over a later filled one.
    const Case cases[] = {
        {"ICMT then blank bext", {list_info({{"ICMT", "Creak"}}), bext("   ")}, std::nullopt},
        {"blank bext then ICMT", {bext(""), list_info({{"ICMT", "Creak"}})}, "Creak"},
        {"ICMT before iXML", {list_info({{"ICMT", "Creak"}}), chunk("iXML", "<DESCRIPTION>Other</DESCRIPTION>")}, "Creak"},
        {"iXML description", {chunk("ixml", "<description> Hinge &lt;squeak&gt; </description>")}, "Hinge <squeak>"},
        {"XMP in rdf:Alt", {chunk("_PMX", xmp)}, "Rain & thunder"},
        {"XMP empty element", {chunk("_PMX", "<dc:description/><dc:description>x</dc:description>")}, std::nullopt},
        {"XMP nested markup removed", {chunk("axml", "<dc:description> <b>Big</b> hit </dc:description>")}, "Big hit"},
        {"bext padded with NUL and blanks", {bext(" \n Door slam \n")}, "Door slam"},
    };
    // The case name is printed on failure, since all cases share one expectation.
    for (const auto& c : cases) EXPECT_EQ(read(wav_with(c.chunks)).description, c.want) << c.name;
}

// Three sources give "Impact", "impact" and "IMPACT", and only the first is kept, so categories
// are compared without case. Keywords keep both "door" and "Door". The short values "ab" and "X",
// the punctuation "!!" and the empty NOTE2 are all dropped. Kept keywords are joined with " | ".
TEST_F(EmbeddedTest, CategoriesAndKeywordsAreDeduplicatedByTheirOwnRules) {
    const std::string ixml = "<BWFXML><CATEGORY>impact</CATEGORY><NOTE>door</NOTE><NOTE2/>" +
                             steinberg_attr("MediaComment", "Door") + steinberg_attr("MediaComment", "ab") +
                             steinberg_attr("MusicalCategory", "X") + steinberg_attr("MusicalCategory", "!!") + "</BWFXML>";
    // The explicit length 7 keeps the leading NUL, which is encoding byte 0 (Latin-1), inside the
    // string.
    const std::string id3 = id3_tag(id3_frame("TCON", std::string("\0IMPACT", 7)));
    const auto meta = read(wav_with({list_info({{"IGNR", "Impact"}}), chunk("iXML", ixml), chunk("ID3 ", id3)}));
    EXPECT_EQ(meta.category, "Impact");
    EXPECT_EQ(meta.keywords, "door | Door");
}

TEST_F(EmbeddedTest, JoinedCategoriesStayWithin300Bytes) {
    std::string attrs;
    // Ten 40-byte categories joined with " | " are more than 300 bytes. Seven of them take 40 × 7
    // + 3 × 6 = 298 bytes, and an eighth would reach 341, so the list stops after the 'g' entry.
    for (char c = 'a'; c < 'a' + 10; ++c) attrs += steinberg_attr("MusicalCategory", std::string(40, c));
    const auto meta = read(wav_with({chunk("iXML", "<BWFXML>" + attrs + "</BWFXML>")}));
    ASSERT_TRUE(meta.category.has_value());
    EXPECT_EQ(meta.category->size(), 298u);  // 7 entries: 40 × 7 + 3 × 6
    EXPECT_TRUE(meta.category->ends_with(std::string(40, 'g')));
}

// Only the exact name MediaCategoryPost counts; MediaCategoryPos is ignored. An ATTR without a
// VALUE contributes nothing. The STEINBERG wrapper inside BWFXML is still searched.
TEST_F(EmbeddedTest, SteinbergAttributesByName) {
    const std::string attrs = steinberg_attr("MediaCategoryPost", "Weather") +
                              steinberg_attr("MediaCategoryPos", "Ignored") + steinberg_attr("USERTEXT_TAGS", "rain, storm") +
                              "<ATTR><NAME>UserText_Title</NAME></ATTR>";
    const auto meta = read(wav_with({chunk("iXML", "<BWFXML><STEINBERG>" + attrs + "</STEINBERG></BWFXML>")}));
    EXPECT_EQ(meta.category, "Weather");
    EXPECT_EQ(meta.keywords, "rain, storm");
}

TEST_F(EmbeddedTest, Id3FramesInTheirEncodings) {
    struct Case {
        const char* name;
        std::string tag;
        std::optional<std::string> category, keywords;
    };
    // Encoding byte 0, language "eng", an empty short description ended by NUL, then the text
    // "whoosh".
    const std::string latin_comm = id3_frame("COMM", std::string("\0eng\0whoosh", 11));
    const std::string utf16_comm =  // BOM'd UTF-16LE: empty description, then "Zischen ä"
        id3_frame("COMM", std::string("\x01" "deu" "\xFF\xFE\x00\x00" "\xFF\xFE" "Z\0i\0s\0c\0h\0e\0n\0 \0\xE4\0", 28));
    // Encoding byte 2 is UTF-16BE without a byte-order mark in version 4. The literal is split
    // before "d" so that \x00d is not read as a single hex escape. The body is 9 bytes.
    const std::string be_tcon = id3_frame("TCON", std::string("\x02\x00W\x00i\x00n\x00" "d", 9), 4);
    // The extended header case gives be32(6) plus 6 zero bytes, which the reader must skip. A
    // lowercase frame id stops the walk before the valid COMM after it. A frame claiming 500 bytes
    // beyond the tag stops the walk, but the frames read before it are kept.
    const Case cases[] = {
        {"latin-1 comment and genre", id3_tag(latin_comm + id3_frame("TCON", std::string("\0Foley", 6))), "Foley",
         "whoosh"},
        {"UTF-16 with byte-order marks", id3_tag(utf16_comm), std::nullopt, "Zischen \xC3\xA4"},
        {"v2.4 UTF-16BE without a mark", id3_tag(be_tcon, 4), "Wind", std::nullopt},
        {"v2.3 extended header skipped", id3_tag(latin_comm, 3, be32(6) + std::string(6, '\0')), std::nullopt,
         "whoosh"},
        {"bad frame id ends the walk", id3_tag(id3_frame("tcon", std::string("\0Foley", 6)) + latin_comm),
         std::nullopt, std::nullopt},
        {"frame past the end ends the walk", id3_tag(latin_comm + "TCON" + be32(500) + std::string(2, '\0') + "xx"),
         std::nullopt, "whoosh"},
    };
    for (const auto& c : cases) {
        // The chunk id here is lowercase "id3 ", unlike the "ID3 " used above; both are read.
        const auto meta = read(wav_with({chunk("id3 ", c.tag)}));
        EXPECT_EQ(meta.category, c.category) << c.name;
        EXPECT_EQ(meta.keywords, c.keywords) << c.name;
    }
}

TEST_F(EmbeddedTest, OnlyBextAndIxmlMarkBroadcastWave) {
    EXPECT_TRUE(read(wav_with({chunk("iXML", "<BWFXML/>")})).has_bwf);
    // Even an iXML chunk whose body cannot be decoded still marks the file as Broadcast Wave.
    EXPECT_TRUE(read(wav_with({chunk("iXML", "\xFF not text")})).has_bwf);  // skipped, still marked
    EXPECT_FALSE(read(wav_with({list_info({{"ICMT", "Creak"}})})).has_bwf);
}

TEST_F(EmbeddedTest, LongIxmlCutInsideACharacterKeepsItsFields) {
    // The cap falls on the second byte of a two-byte character: the reader must drop the
    // partial character rather than throw the whole chunk away as invalid UTF-8.
    std::string ixml = "<BWFXML><DESCRIPTION>Long take</DESCRIPTION><CATID>AMBForst</CATID><NOTE>";
    // The padding brings the text to 1048575 bytes, so the first byte of the first é sits at index
    // 1048575 and its second byte at 1048576.
    ixml += std::string(1048576 - ixml.size() - 1, 'a');
    ixml += "\xC3\xA9\xC3\xA9</NOTE></BWFXML>";  // the first é straddles byte 1048576
    const auto meta = read(wav_with({chunk("iXML", ixml)}));
    EXPECT_EQ(meta.description, "Long take");
    EXPECT_EQ(meta.cat_id, "AMBForst");
    EXPECT_TRUE(meta.has_bwf);
}

TEST_F(EmbeddedTest, DamagedOrHostileLayoutsEndTheWalkQuietly) {
    const std::string icmt = list_info({{"ICMT", "Found"}});
    std::string damaged_tag = wav_with({icmt});
    // Zeroing the "RIFF" tag still lets the reader walk the chunks.
    damaged_tag.replace(0, 4, std::string(4, '\0'));
    std::string many;
    for (int i = 0; i < 600; ++i) many += chunk("junk", "ab");

    EXPECT_EQ(read(damaged_tag).description, "Found");
    // A zero-sized chunk ends the walk, so ICMT after it is never reached.
    EXPECT_EQ(read(wav_with({chunk_header("zero", 0), icmt})).description, std::nullopt);
    EXPECT_EQ(read(riff({many, icmt})).description, std::nullopt);  // beyond 512 chunks
    // The file has no fmt or data chunk, yet LIST is still found after a plain junk chunk.
    EXPECT_EQ(read(riff({chunk("junk", std::string(100, 'x')), icmt})).description, "Found");
    // A size that claims more than the file holds: the chunk is skipped, the walk ends.
    EXPECT_EQ(read(riff({icmt, chunk_header("iXML", 5000) + "<DESCRIPTION>x</DESCRIPTION>"})).description,
              "Found");
    // A RIFF file whose form type is not WAVE, a four-byte file and a missing file all give an
    // empty result rather than an error.
    EXPECT_EQ(read("RIFF\x04\0\0\0AVI "s + icmt), EmbeddedMeta{});
    EXPECT_EQ(read("RIFF"), EmbeddedMeta{});
    EXPECT_EQ(read_wav_embedded(dir.path() / "missing.wav"), EmbeddedMeta{});
}

TEST(CleanDescriptionTest, DropsBoilerPlate) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"  Door slam - www.vendor.com ", "Door slam"},
        {"Copyright 2020 Vendor", std::nullopt},
        {"Gunshot sales@vendor.com", std::nullopt},
        {"AB, www.vendor.com", std::nullopt},  // what is left is itself worthless
        {"Rain, 96kHz, 24 bit", "Rain"},
        {"Wooden door creak", "Wooden door creak"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_description(c.text), c.want) << c.text.value_or("<absent>");
}

// ---- the probe ----

struct ProbeCase {
    // The expected values of one fixture, as ffprobe reports them.
    const char* file;
    std::uint32_t rate;
    std::uint16_t channels;
    // Absent for the lossy fixtures, where ffprobe gives 0.
    std::optional<std::uint16_t> bits;
    double duration;
    const char* codec;
};

TEST(AudioFileProbeTest, MatchesFfprobeOnEveryFixture) {
    // ffprobe -show_entries stream=sample_rate,channels,bits_per_sample,bits_per_raw_sample,duration
    // (bit depth: bits_per_raw_sample when set, else bits_per_sample, absent when 0).
    const ProbeCase cases[] = {
        {"pcm16.wav", 44100, 1, 16, 0.200000, "CodecType(264)"},
        {"pcm24.wav", 48000, 2, 24, 0.100000, "CodecType(260)"},
        {"pcm32.wav", 48000, 2, 32, 0.100000, "CodecType(256)"},
        {"float32.wav", 22050, 1, 32, 0.200000, "CodecType(284)"},
        {"bwf.wav", 48000, 2, 16, 0.100000, "CodecType(264)"},
        {"adpcm_ms.wav", 8000, 1, 4, 0.254500, "CodecType(515)"},
        {"adpcm_ima.wav", 8000, 1, 4, 0.255125, "CodecType(516)"},
        {"tone.aiff", 44100, 1, 16, 0.200000, "CodecType(266)"},
        {"tone.flac", 44100, 2, 16, 0.250000, "CodecType(8192)"},
        {"tone.mp3", 22050, 1, std::nullopt, 0.574694, "CodecType(4099)"},
        {"tone.ogg", 22050, 1, std::nullopt, 0.500000, "CodecType(4096)"},
        {"tone.m4a", 22050, 1, std::nullopt, 0.500000, "CodecType(4100)"},
        {"alac.m4a", 44100, 1, 16, 0.200000, "CodecType(8195)"},
        {"tone.caf", 44100, 1, 16, 0.200000, "CodecType(264)"},
    };
    // One probe instance serves every fixture.
    const AudioFileProbe probe;
    for (const auto& c : cases) {
        auto props = probe.probe(fixture(c.file));
        ASSERT_TRUE(props.has_value()) << c.file << ": " << props.error().display();
        EXPECT_EQ(props->sample_rate, c.rate) << c.file;
        EXPECT_EQ(props->channels, c.channels) << c.file;
        EXPECT_EQ(props->bit_depth, c.bits) << c.file;
        ASSERT_TRUE(props->duration_sec.has_value()) << c.file;
        // The tolerance is half a unit in the sixth decimal, the precision of the expected values.
        EXPECT_NEAR(*props->duration_sec, c.duration, 0.0000005) << c.file;
        EXPECT_EQ(props->codec, c.codec) << c.file;
    }
}

TEST(AudioFileProbeTest, BroadcastWaveFixtureCarriesItsDescription) {
    auto props = AudioFileProbe().probe(fixture("bwf.wav"));
    ASSERT_TRUE(props.has_value());
    EXPECT_TRUE(props->has_bwf);
    EXPECT_EQ(props->description, "Door slam");
}

TEST(AudioFileProbeTest, PcmCodecTextsOfBuiltFiles) {
    TempDir dir;
    struct Case {
        std::uint16_t tag, bits;
        const char* codec;
    };
    // Format tag 1 is integer PCM and tag 3 is IEEE float; 6 and 7 are A-law and µ-law.
    for (const auto& c : {Case{1, 8, "CodecType(282)"}, Case{1, 16, "CodecType(264)"}, Case{1, 24, "CodecType(260)"},
                          Case{1, 32, "CodecType(256)"}, Case{3, 32, "CodecType(284)"}, Case{3, 64, "CodecType(288)"},
                          Case{6, 8, "CodecType(292)"}, Case{7, 8, "CodecType(293)"}}) {
        // The data holds bits / 8 × 80 bytes, which is 80 mono frames, so the duration is 80 /
        // 8000 = 0.01 s. At 24 bits, for example, that is 240 bytes.
        const auto path = dir.write("c.wav", riff({chunk("fmt ", fmt_body(c.tag, 1, 8000, c.bits)),
                                                   chunk("data", std::string(c.bits / 8 * 80, '\0'))}));
        auto props = AudioFileProbe().probe(path);
        ASSERT_TRUE(props.has_value()) << c.codec;
        EXPECT_EQ(props->codec, c.codec);
        EXPECT_EQ(props->duration_sec, 0.01) << c.codec;
    }
}

TEST(AudioFileProbeTest, EmbeddedTextsOnlyForWavExtensions) {
    TempDir dir;
    const std::string wav = wav_with({bext("Door slam")});
    struct Case {
        const char* name;
        bool read;
    };
    // The same bytes are probed under different names. Embedded texts are read only for .wav, .bwf
    // and .wave in any letter case, while the codec is found for every name.
    for (const auto& c : {Case{"a.wav", true}, Case{"b.WAV", true}, Case{"c.bwf", true}, Case{"d.Wave", true},
                          Case{"e.wv", false}, Case{"f.aif", false}, Case{"noext", false}}) {
        auto props = AudioFileProbe().probe(dir.write(c.name, wav));
        ASSERT_TRUE(props.has_value()) << c.name;
        EXPECT_EQ(props->has_bwf, c.read) << c.name;
        EXPECT_EQ(props->description.has_value(), c.read) << c.name;
        EXPECT_EQ(props->codec, "CodecType(264)") << c.name;
    }
}

TEST(AudioFileProbeTest, DamagedRiffTagProbesAsWav) {
    TempDir dir;
    std::string wav = wav_with({bext("Creaky floor")});
    wav.replace(0, 4, std::string(4, '\0'));
    auto props = AudioFileProbe().probe(dir.write("damaged.wav", wav));
    ASSERT_TRUE(props.has_value()) << props.error().display();
    EXPECT_EQ(props->sample_rate, 8000u);
    // 16 frames at 8000 Hz, even though the RIFF tag is zeroed.
    EXPECT_EQ(props->duration_sec, 16.0 / 8000);
    EXPECT_EQ(props->description, "Creaky floor");
}

TEST(AudioFileProbeTest, Mp3WithoutFrameCountHasNoDuration) {
    // The probe still gives the sample rate of this fixture but no duration.
    auto props = AudioFileProbe().probe(fixture("noxing.mp3"));
    ASSERT_TRUE(props.has_value());
    EXPECT_EQ(props->sample_rate, 22050u);
    EXPECT_EQ(props->duration_sec, std::nullopt);
}

TEST(AudioFileProbeTest, FailuresAreOtherErrorsWithTheirTexts) {
    TempDir dir;
    // 2000 bytes of 'x' are not audio, and format tag 0x1234 is not a known format. Together with
    // a missing file, these give three failures, each of Kind::Other with its own message.
    const auto text = dir.write("notes.wav", std::string(2000, 'x'));
    const auto unknown = dir.write("odd.wav", riff({chunk("fmt ", fmt_body(0x1234, 1, 8000, 16)),
                                                    chunk("data", std::string(160, '\0'))}));
    const AudioFileProbe probe;

    auto missing = probe.probe(dir.path() / "missing.wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), quarn_core::Error::other("打开失败: No such file or directory (os error 2)"));

    auto garbage = probe.probe(text);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind(), quarn_core::Error::Kind::Other);
    EXPECT_TRUE(garbage.error().message().starts_with("格式探测失败: ")) << garbage.error().message();

    auto no_track = probe.probe(unknown);
    ASSERT_FALSE(no_track.has_value());
    EXPECT_EQ(no_track.error(), quarn_core::Error::other("文件中没有可解码的音频轨道"));
}

}  // namespace
