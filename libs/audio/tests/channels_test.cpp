/*
 * Tests channel-layout detection and downmixing. They check how a channel mask and a channel count
 * map to a layout, and the order in which resolve_layout weighs a file's mask, a declared layout
 * and the count. They also check how wav_channel_mask finds the mask in a file's bytes and what
 * downmix_frame_into writes for each pair of source and target layouts. Test files are built in a
 * temporary directory with the RIFF builders from wav_bytes.hpp.
 */
#include "quarn_audio/channels.hpp"

#include <gtest/gtest.h>

#include "wav_bytes.hpp"

namespace {

using namespace quarn_audio::channels;
using namespace test_wav;

TEST(ChannelLayoutTest, MaskDecidesKnownShapes) {
    struct Case {
        std::uint32_t mask;
        unsigned channels;
        std::optional<ChannelLayout> want;
    };
    // The count takes part in the choice: 0x603 is Quad with four channels but 5.1 with six. Extra
    // bits still match (0x37F with six), while a zero mask or one that fits no shape gives
    // nothing.
    const Case cases[] = {
        {0x3F, 6, ChannelLayout::FivePointOne},  {0x37F, 6, ChannelLayout::FivePointOne},
        {0x603, 4, ChannelLayout::Quad},         {0x603, 6, ChannelLayout::FivePointOne},
        {0x3, 2, ChannelLayout::Stereo},         {0x4, 1, ChannelLayout::Mono},
        {0x33, 4, ChannelLayout::Quad},          {0x3B, 5, ChannelLayout::FivePointOne},
        {0x1 | 0x10, 2, ChannelLayout::Quad},    {0x30, 2, std::nullopt},
        {0x7, 3, std::nullopt},                  {0x1, 1, std::nullopt},
        {0x0, 2, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layout_from_mask(c.mask, c.channels), c.want) << std::hex << c.mask << " with " << c.channels;
}

TEST(ChannelLayoutTest, ResolveUsesMaskThenDeclaredThenCount) {
    TempDir dir;
    // Builds a file with an extensible fmt chunk, 16-bit at 48 kHz, holding four frames of silence
    // (ch × 2 bytes × 4).
    auto ext = [&](const char* name, std::uint16_t ch, std::uint32_t mask) {
        return dir.write(name, riff({chunk("fmt ", fmt_extensible_body(ch, 48000, 16, mask)),
                                     chunk("data", std::string(ch * 2 * 4, '\0'))}));
    };
    const auto mono = ext("mono.wav", 1, 0x4);
    const auto quad = ext("quad.wav", 4, 0x33);
    const auto odd = ext("odd.wav", 3, 0x7);  // a mask that decides nothing
    // This file has no extensible fmt chunk and so no mask; the layout falls to the count, and six
    // channels give 5.1.
    const auto plain = dir.write("plain.wav", pcm16_wav(48000, 6, 4));
    const auto missing = dir.path() / "missing.wav";

    EXPECT_EQ(resolve_layout(mono, DeclaredLayout::None, 1), ChannelLayout::Mono);
    EXPECT_EQ(resolve_layout(quad, DeclaredLayout::None, 4), ChannelLayout::Quad);
    EXPECT_EQ(resolve_layout(quad, DeclaredLayout::Stereo, 4), ChannelLayout::Quad);  // mask wins
    EXPECT_EQ(resolve_layout(odd, DeclaredLayout::None, 3), ChannelLayout::Unmapped);
    // A mask that decides nothing yields to the declared layout, and TwoPointOne resolves to
    // Stereo.
    EXPECT_EQ(resolve_layout(odd, DeclaredLayout::TwoPointOne, 3), ChannelLayout::Stereo);
    EXPECT_EQ(resolve_layout(plain, DeclaredLayout::None, 6), ChannelLayout::FivePointOne);
    EXPECT_EQ(resolve_layout(missing, DeclaredLayout::None, 3), ChannelLayout::Unmapped);
    // With no file there is no mask, and the declared layout wins even when it disagrees with the
    // count: Mono for two channels, 5.1 for eight.
    EXPECT_EQ(resolve_layout(missing, DeclaredLayout::Mono, 2), ChannelLayout::Mono);
    EXPECT_EQ(resolve_layout(missing, DeclaredLayout::FivePointOne, 8), ChannelLayout::FivePointOne);
    // Only some counts map to a layout; these ones fall to Unmapped.
    for (unsigned n : {0u, 3u, 5u, 7u, 8u}) EXPECT_EQ(layout_for_count(n), ChannelLayout::Unmapped) << n;
}

TEST(ChannelLayoutTest, WavChannelMaskReadsOnlyTheFirstFmtChunk) {
    TempDir dir;
    // Stereo, 24-bit, 44.1 kHz with mask 0x3, the value each successful lookup below expects.
    const std::string ext_fmt = chunk("fmt ", fmt_extensible_body(2, 44100, 24, 0x3));
    const std::string data = chunk("data", std::string(64, '\0'));

    // Found behind an odd-sized chunk (padded), and with a damaged RIFF tag.
    std::string behind = riff({chunk("junk", "abc"), ext_fmt, data});
    EXPECT_EQ(wav_channel_mask(dir.write("behind.wav", behind)), 0x3u);
    std::string damaged = behind;
    // Zeroes the RIFF tag in bytes 0 to 3; the mask is still found, so that tag is not checked.
    damaged.replace(0, 4, std::string(4, '\0'));
    EXPECT_EQ(wav_channel_mask(dir.write("damaged.wav", damaged)), 0x3u);

    // Not extensible, not WAVE, too short, or the fmt chunk beyond the first 4096 bytes.
    EXPECT_EQ(wav_channel_mask(dir.write("plain.wav", pcm16_wav(44100, 2, 16))), std::nullopt);
    std::string not_wave = behind;
    // Bytes 8 to 11 hold the form type, and anything other than WAVE gives nothing.
    not_wave.replace(8, 4, "AVI ");
    EXPECT_EQ(wav_channel_mask(dir.write("avi.wav", not_wave)), std::nullopt);
    // Forty bytes end inside the fmt body: 12 of RIFF header, 12 of junk chunk with its pad byte
    // and 8 of fmt header leave 8 body bytes.
    EXPECT_EQ(wav_channel_mask(dir.write("short.wav", behind.substr(0, 40))), std::nullopt);
    // 5000 bytes of junk push the fmt chunk past the first 4096 bytes.
    EXPECT_EQ(wav_channel_mask(dir.write("far.wav", riff({chunk("junk", std::string(5000, 'x')), ext_fmt, data}))),
              std::nullopt);
    EXPECT_EQ(wav_channel_mask(dir.path() / "missing.wav"), std::nullopt);
}

// Copies the samples in order, sets the count to how many were given and stores the layout as its
// code.
PcmFrame frame_of(std::initializer_list<float> s, ChannelLayout layout) {
    PcmFrame f;
    std::size_t i = 0;
    for (float v : s) f.samples[i++] = v;
    f.channels = static_cast<std::uint8_t>(s.size());
    f.layout = code(layout);
    return f;
}

TEST(DownmixTest, FoldsEachSourceOntoEachTarget) {
    struct Case {
        const char* name;
        PcmFrame frame;
        ChannelLayout target;
        std::size_t outputs;
        std::vector<float> want;
    };
    // With every sample at 1, each stereo output expects 1 + 2 × 0.7071068 = 2.4142137, and each
    // mono output expects 5 × 0.7071068 = 3.5355339.
    const auto six = frame_of({1, 1, 1, 1, 1, 1}, ChannelLayout::FivePointOne);
    // Stereo to mono averages, (0.5 + 0.25) / 2 = 0.375. Quad to stereo adds half of the third and
    // fourth samples to the first and second, giving 0.1 + 0.2 = 0.3 and 0.2 + 0.3 = 0.5. Quad to
    // mono averages those sides, (1.125 + 0.625) / 2 = 0.875.
    const Case cases[] = {
        {"5.1 to stereo", six, ChannelLayout::Stereo, 2, {2.4142137f, 2.4142137f}},
        {"5.1 to mono", six, ChannelLayout::Mono, 2, {3.5355339f, 3.5355339f}},
        {"stereo to one mono output", frame_of({0.5f, 0.25f}, ChannelLayout::Stereo), ChannelLayout::Mono, 1,
         {0.375f}},
        {"quad to mono", frame_of({1, 0.5f, 0.25f, 0.25f}, ChannelLayout::Quad), ChannelLayout::Mono, 1, {0.875f}},
        {"quad to stereo", frame_of({0.1f, 0.2f, 0.4f, 0.6f}, ChannelLayout::Quad), ChannelLayout::Stereo, 4,
         {0.3f, 0.5f, 0, 0}},
        {"mono to stereo fills every output", frame_of({0.3f}, ChannelLayout::Mono), ChannelLayout::Stereo, 3,
         {0.3f, 0.3f, 0.3f}},
        {"unmapped to mono takes the first", frame_of({0.7f, 0.1f, 0.2f}, ChannelLayout::Unmapped),
         ChannelLayout::Mono, 2, {0.7f, 0.7f}},
        {"unmapped to stereo passes through", frame_of({0.7f, 0.1f, 0.2f}, ChannelLayout::Unmapped),
         ChannelLayout::Stereo, 4, {0.7f, 0.1f, 0.2f, 0}},
        {"mono to 5.1 front left only", frame_of({0.5f}, ChannelLayout::Mono), ChannelLayout::FivePointOne, 6,
         {0.5f, 0, 0, 0, 0, 0}},
        {"stereo to 5.1 front pair", frame_of({0.5f, -0.5f}, ChannelLayout::Stereo), ChannelLayout::FivePointOne, 6,
         {0.5f, -0.5f, 0, 0, 0, 0}},
        {"anything to quad passes through", six, ChannelLayout::Quad, 4, {1, 1, 1, 1}},
        {"outputs beyond eight are silent", six, ChannelLayout::Unmapped, 10, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Every slot starts at 9, so any slot the downmix leaves unwritten fails the comparison;
        // outputs past the target's channels must come back 0.
        std::vector<float> out(c.outputs, 9.0f);
        downmix_frame_into(c.frame, out, c.target);
        ASSERT_EQ(out.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << c.name << " output " << i;
    }
}

TEST(DownmixTest, ChannelCountOutsideRangeIsClamped) {
    PcmFrame f = frame_of({0.25f, 0.5f}, ChannelLayout::Stereo);
    f.channels = 0;  // counts as one: the second sample is not read
    float out[2];
    downmix_frame_into(f, out, ChannelLayout::Mono);
    // 0.25 / 2, the average of the first sample and a second sample that counts as zero.
    EXPECT_FLOAT_EQ(out[0], 0.125f);
    f.layout = 200;  // unknown code reads as Unmapped
    f.channels = 2;
    downmix_frame_into(f, out, ChannelLayout::Stereo);
    // Read as Unmapped, a Stereo target passes both samples through unchanged.
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
}

}  // namespace
