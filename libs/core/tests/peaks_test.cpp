// The bucketer, the record format and the peak cache file, on real files in a temporary
// folder. Damaged files are built byte by byte from records the test encodes itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "quarn_core/atomic_file.hpp"
#include "quarn_core/peaks.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using ::testing::UnorderedElementsAre;
using testing::TempDir;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The whole file as one string.
std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents with exactly `bytes`.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian 32-bit, as the record format stores lengths: 7 becomes the bytes 07 00 00 00.
std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// Peaks whose values survive the 16-bit storage exactly: multiples of 1/32767.
PeakData sample_peaks(std::uint16_t channels, std::size_t buckets, int seed) {
    // `buckets` buckets of 100 frames each; the pairs are laid out bucket by bucket, channel by
    // channel within a bucket.
    PeakData d{44100, channels, buckets * 100, {}};
    for (std::size_t i = 0; i < buckets * channels; ++i) {
        // s stays in 0..32766, so every value lies on the 16-bit grid and survives a store and
        // reload unchanged; seed 1, i 0 gives s = 977.
        const auto s = static_cast<std::int16_t>((seed * 977 + static_cast<int>(i) * 131) % 32767);
        d.buckets.push_back({peaks::dequantise(static_cast<std::int16_t>(-s)), peaks::dequantise(s)});
    }
    return d;
}

// A record as the file holds it: a 4-byte little-endian body length, then the body.
std::string record(const StableId& id, const PeakData& d) {
    auto body = peaks::encode_record(id, d);
    EXPECT_TRUE(body.has_value());
    return le32(static_cast<std::uint32_t>(body->size())) + std::string(body->begin(), body->end());
}

// ---- Bucketer ----

// The pairs computed the plain way: every frame compared on its own.
std::vector<PeakPair> reference(const std::vector<float>& s, std::size_t ch, std::size_t per_bucket) {
    std::vector<PeakPair> out;
    const std::size_t frames = s.size() / ch;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t b = f / per_bucket;
        // A new bucket starts at (+inf, -inf), so the first real sample replaces both ends; a NaN
        // compares false both ways and never changes a pair.
        if (out.size() < (b + 1) * ch) out.resize((b + 1) * ch, {INFINITY, -INFINITY});
        for (std::size_t c = 0; c < ch; ++c) {
            const float v = s[f * ch + c];
            PeakPair& p = out[b * ch + c];
            if (v < p.min) p.min = v;
            if (v > p.max) p.max = v;
        }
    }
    // A pair no real sample reached, such as a bucket of NaN only, becomes (0, 0).
    for (auto& p : out)
        if (p.min == INFINITY) p = {0, 0};
    return out;
}

TEST(Bucketer, EveryChannelCountAndChunkingGivesThePlainMinimaAndMaxima) {
    for (std::size_t ch : {1u, 2u, 3u, 6u, 8u}) {
        for (std::size_t per_bucket : {1u, 7u, 100u}) {
            std::vector<float> s;
            // 1003 frames is a multiple of neither 7 nor 100, so the last bucket is always
            // partial.
            const std::size_t frames = 1003;
            // The i % 5 factor varies the amplitude and puts zeros among the samples.
            for (std::size_t i = 0; i < frames * ch; ++i) s.push_back(std::sin(static_cast<float>(i) * 0.37f) * (i % 5));
            // Frame 17, channel 0.
            s[17 * ch] = kNaN;  // changes nothing

            Bucketer whole(ch, per_bucket);
            whole.push_interleaved(s);
            // The same samples in uneven runs that split frames across buckets.
            Bucketer pieces(ch, per_bucket);
            std::span<const float> rest(s);
            // Runs of 1, 4, 13, 40, 121 ... frames, always whole frames, so bucket edges fall
            // inside runs at uneven places.
            for (std::size_t run = 1; !rest.empty(); run = run * 3 + 1) {
                const std::size_t n = std::min(rest.size(), run * ch);
                pieces.push_interleaved(rest.first(n));
                rest = rest.subspan(n);
            }
            const auto want = reference(s, ch, per_bucket);
            const PeakData a = std::move(whole).finish(48000);
            EXPECT_EQ(a.buckets, want) << ch << " channels, " << per_bucket << " per bucket";
            EXPECT_EQ(std::move(pieces).finish(48000).buckets, want) << ch << " channels, " << per_bucket;
            EXPECT_EQ(a.frames, frames);
            EXPECT_EQ(a.channels, ch);
            // Buckets per channel round up: 1003 frames at 100 per bucket give 11 buckets, times
            // the channel count.
            EXPECT_EQ(a.buckets.size(), (frames + per_bucket - 1) / per_bucket * ch);
        }
    }
}

TEST(Bucketer, EdgeCases) {
    // The last bucket summarises only the frames left over.
    Bucketer b(1, 4);
    // Six frames at four per bucket: frames 0..3, then frames 4..5.
    b.push_interleaved(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, -0.5f, 0.6f});
    PeakData d = std::move(b).finish(8000);
    EXPECT_EQ(d.buckets, (std::vector<PeakPair>{{0.1f, 0.4f}, {-0.5f, 0.6f}}));
    EXPECT_EQ(d.frames, 6u);
    EXPECT_EQ(d.sample_rate, 8000u);

    // A trailing incomplete frame and a run shorter than a frame are ignored.
    Bucketer s(2, 10);
    // Three samples on two channels are one frame plus 0.9; the 0.9 is not kept to pair with the
    // 0.7 of the next push, since only one frame is counted.
    s.push_interleaved(std::vector<float>{0.5f, -0.5f, 0.9f});
    s.push_interleaved(std::vector<float>{0.7f});
    d = std::move(s).finish(1);
    // With two channels the pairs are channel 0 then channel 1 of the single bucket.
    EXPECT_EQ(d.buckets, (std::vector<PeakPair>{{0.5f, 0.5f}, {-0.5f, -0.5f}}));
    EXPECT_EQ(d.frames, 1u);

    // A bucket of NaN only becomes (0, 0); zero sizes count as 1.
    Bucketer n(0, 0);
    // With one channel and one frame per bucket, each sample is its own bucket.
    n.push_interleaved(std::vector<float>{kNaN, 0.25f});
    d = std::move(n).finish(1);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.buckets, (std::vector<PeakPair>{{0, 0}, {0.25f, 0.25f}}));

    // Nothing pushed: no buckets, no frames, and the sample rate is whatever finish was given.
    EXPECT_EQ(std::move(Bucketer(2, 5)).finish(0), (PeakData{0, 2, 0, {}}));
}

// ---- record ----

TEST(PeakRecord, SamplesAreStoredAtSixteenBits) {
    struct Case {
        float in;
        std::int16_t stored;
        float back;
    };
    // Values are scaled by 32767 and rounded: 0.5 gives 16383.5, rounded to 16384; anything past
    // ±1, infinity included, is clamped to ±32767; NaN stores 0; 0.49 of a step rounds to 0.
    const std::vector<Case> cases{
        {1.5f, 32767, 1.0f},   {-1.5f, -32767, -1.0f}, {0.5f, 16384, 16384 / 32767.0f},
        {-0.5f, -16384, -16384 / 32767.0f}, {kNaN, 0, 0.0f}, {INFINITY, 32767, 1.0f},
        {0.0f, 0, 0.0f},       {1.0f / 32767 * 0.49f, 0, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peaks::quantise(c.in), c.stored) << c.in;
        // Through a real body and back, to check that decoding gives the dequantised value and not
        // the raw input.
        auto body = peaks::encode_record({"v", "p"}, PeakData{1, 1, 1, {{c.in, c.in}}});
        ASSERT_TRUE(body);
        auto back = peaks::decode_record(*body);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->second.buckets[0].min, c.back) << c.in;
    }
    // The writer never produces -32768; read back it is a little below -1.
    EXPECT_FLOAT_EQ(peaks::dequantise(-32768), -1.0000305f);
}

TEST(PeakRecord, BodyLayout) {
    // Frames chosen so each of its 8 bytes is distinct, which shows the byte order in the body.
    PeakData d{48000, 2, 0x0102030405060708ULL, {{-1.0f, 0.5f}}};
    auto body = peaks::encode_record({"VOL", "a/b.wav"}, d);
    ASSERT_TRUE(body);
    // The body: a 16-bit volume length and the volume, a 32-bit path length and the path, 16-bit
    // channels, 32-bit sample rate, 64-bit frames, 32-bit pair count, then two 16-bit values per
    // pair; -1.0 is -32767, stored as 01 80, and 0.5 is 16384, stored as 00 40.
    const std::string want = std::string("\x03\x00VOL", 5) + le32(7) + "a/b.wav" + std::string("\x02\x00", 2) +
                             le32(48000) + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) + le32(1) +
                             std::string("\x01\x80\x00\x40", 4);
    EXPECT_EQ(std::string(body->begin(), body->end()), want);
    // 24 fixed bytes, plus the volume's 3, the path's 7, and 4 for the one pair.
    EXPECT_EQ(body->size(), 24u + 3 + 7 + 4);

    // Bytes past the pairs are ignored.
    auto longer = *body;
    longer.insert(longer.end(), {9, 9, 9});
    auto back = peaks::decode_record(longer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, (StableId{"VOL", "a/b.wav"}));
    EXPECT_EQ(back->second.frames, d.frames);
}

TEST(PeakRecord, ARecordTheFormatCannotHoldIsRefused) {
    struct Case {
        std::size_t volume, path, pairs;
        std::string want;  // the body size, or the reason
    };
    // Body size is 24 + volume + path + 4 × pairs: 65535 + 10 + 12 + 24 = 65581; the volume length
    // must fit 16 bits and the whole body the 32-bit length prefix, so 4294967295 is the largest
    // accepted.
    const std::vector<Case> cases{
        {65535, 10, 3, "65581"},
        {65536, 0, 0, "卷标识超过 65535 字节（65536 字节）"},
        {1, 1, 1073741817, "4294967294"},
        {1, 2, 1073741817, "4294967295"},
        {1, 3, 1073741817, "峰值记录超过 4 GiB（4294967296 字节）"},
        {0, 0, std::size_t{1} << 60, "峰值记录超过 4 GiB（4611686018427387928 字节）"},
    };
    for (const auto& c : cases) {
        auto r = peaks::record_body_size(c.volume, c.path, c.pairs);
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.volume << " " << c.path << " " << c.pairs;
    }
    // encode_record applies the same limits as record_body_size.
    auto refused = peaks::encode_record({std::string(65536, 'v'), "p"}, PeakData{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "卷标识超过 65535 字节（65536 字节）");
}

// ---- the store ----

// While it lives, no file of this process can grow past `bytes`: writes beyond fail with
// EFBIG instead of raising SIGXFSZ. Works for root too, unlike file permissions.
class FileSizeLimit {
public:
    // The old limit is read first so the destructor can restore it; the hard limit is kept, so
    // only the soft limit drops and can be raised again.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of killing the
        // test.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

class PeakStoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_ / "quarn.peaks"; }
    // On failure the expectation above already failed the test, and callers get a null store.
    std::shared_ptr<PeakStore> open_ok() {
        auto s = PeakStore::open(file());
        EXPECT_TRUE(s) << (s ? "" : s.error().display());
        return s ? *s : nullptr;
    }
    static std::vector<StableId> keys(const PeakStore& s) {
        std::vector<StableId> out;
        for (auto& [id, d] : s.entries()) out.push_back(id);
        return out;
    }

    TempDir dir_;
};

// A missing, empty or previous-format file becomes a bare header; any earlier record in a
// previous-format file is dropped.
TEST_F(PeakStoreTest, OpeningCreatesEmptiesOrRefusesTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        std::string after;                  // the file after a successful open
        std::string error;                  // or the error's display text (then the file is unchanged)
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, "QNPEAKS2", ""},
        {"empty", "", "QNPEAKS2", ""},
        {"previous format", "QNPEAKS1" + record({"v", "a"}, sample_peaks(1, 2, 1)), "QNPEAKS2", ""},
        {"1 byte", "Q", "", "database error: 读峰值文件头失败: failed to fill whole buffer"},
        {"7 bytes", "QNPEAKS", "", "database error: 读峰值文件头失败: failed to fill whole buffer"},
        {"foreign", "QNPEAKS3" + record({"v", "a"}, sample_peaks(1, 2, 1)), "",
         "database error: 峰值文件魔数不匹配（非 quarn.peaks）"},
    };
    for (const auto& c : cases) {
        // Each case starts without a file.
        std::filesystem::remove(file());
        if (c.before) write_bytes(file(), *c.before);
        auto s = PeakStore::open(file());
        if (c.error.empty()) {
            ASSERT_TRUE(s) << c.name << ": " << s.error().display();
            EXPECT_TRUE((*s)->entries().empty()) << c.name;
            EXPECT_EQ(read_bytes(file()), c.after) << c.name;
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().display(), c.error) << c.name;
            EXPECT_EQ(s.error().kind(), Error::Kind::Database);
            // A refused file is left exactly as it was.
            EXPECT_EQ(read_bytes(file()), *c.before) << c.name;
        }
    }
}

TEST_F(PeakStoreTest, AFileThatCannotBeOpenedNamesTheReason) {
    // The open itself fails, not the header read.
    std::filesystem::create_directories(file());  // a folder where the file should be
    auto s = PeakStore::open(file());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "database error: 打开峰值文件失败: Is a directory (os error 21)");
}

TEST_F(PeakStoreTest, ADamagedTailIsCutBackToTheLastWholeRecord) {
    const StableId a{"V", "a.wav"}, b{"V", "b.wav"};
    const std::string good = "QNPEAKS2" + record(a, sample_peaks(2, 3, 1)) + record(b, sample_peaks(1, 4, 2));
    const std::string c_rec = record({"V", "c.wav"}, sample_peaks(1, 5, 3));
    std::string bad_utf8 = c_rec;
    // Byte 6 is the first byte of the volume id: 4 for the length prefix, 2 for the volume length.
    bad_utf8[6] = '\xFF';  // inside the volume id
    // 34 bytes: prefix, 24 fixed bytes, 1 for "V" and 5 for "c.wav" — everything up to the pairs;
    // the length is then rewritten to 30 so that only the pair count disagrees with the body.
    std::string short_pairs = c_rec.substr(0, 4 + 24 + 1 + 5);  // K says 5 pairs, the body holds none
    short_pairs.replace(0, 4, le32(static_cast<std::uint32_t>(short_pairs.size() - 4)));

    struct Case {
        const char* name;
        std::string tail;
    };
    const std::vector<Case> cases{
        {"cut length field", c_rec.substr(0, 2)},
        {"cut body", c_rec.substr(0, c_rec.size() - 3)},
        {"pair count larger than the body", short_pairs},
        {"length past the end of the file", le32(0xFFFFFFFF) + c_rec.substr(4)},
        {"volume id not UTF-8", bad_utf8},
        {"damaged record before whole ones", short_pairs + c_rec},
    };
    for (const auto& c : cases) {
        write_bytes(file(), good + c.tail);
        auto s = open_ok();
        ASSERT_TRUE(s) << c.name;
        EXPECT_THAT(keys(*s), UnorderedElementsAre(a, b)) << c.name;
        EXPECT_EQ(s->get(a), sample_peaks(2, 3, 1)) << c.name;
        // The open truncates the file back to the good records.
        EXPECT_EQ(read_bytes(file()), good) << c.name;
        // Closed before it is opened again.
        s.reset();
        // Opening again finds the same and changes nothing.
        auto again = open_ok();
        EXPECT_THAT(keys(*again), UnorderedElementsAre(a, b)) << c.name;
        EXPECT_EQ(read_bytes(file()), good) << c.name;
    }
}

TEST_F(PeakStoreTest, PutAppendsAndTheLaterRecordOfAKeyWins) {
    const StableId a{"V", "a.wav"}, b{"W", "中文/b.wav"};
    {
        auto s = open_ok();
        EXPECT_FALSE(s->get(a));
        EXPECT_FALSE(s->contains(a));
        ASSERT_TRUE(s->put(a, sample_peaks(1, 2, 1)));
        ASSERT_TRUE(s->put(b, sample_peaks(2, 2, 2)));
        ASSERT_TRUE(s->put(a, sample_peaks(1, 3, 3)));
        EXPECT_EQ(s->get(a), sample_peaks(1, 3, 3));
        EXPECT_TRUE(s->contains(b));
    }
    // Every put appends; the superseded record for `a` stays in the file until a rewrite.
    EXPECT_EQ(read_bytes(file()), "QNPEAKS2" + record(a, sample_peaks(1, 2, 1)) + record(b, sample_peaks(2, 2, 2)) +
                                      record(a, sample_peaks(1, 3, 3)));
    auto s = open_ok();
    EXPECT_EQ(s->get(a), sample_peaks(1, 3, 3));
    EXPECT_EQ(s->get(b), sample_peaks(2, 2, 2));
    // On reload the later record of `a` wins, so two keys, not three records.
    EXPECT_EQ(s->entries().size(), 2u);

    // Values are kept at 16 bits: what a later run reads is what was stored.
    ASSERT_TRUE(s->put(a, PeakData{8000, 1, 1, {{-1.5f, 0.5f}}}));
    s.reset();
    EXPECT_EQ(open_ok()->get(a), (PeakData{8000, 1, 1, {{-1.0f, 16384 / 32767.0f}}}));
}

TEST_F(PeakStoreTest, AFailedPutLeavesTheEntryAsItWas) {
    auto s = open_ok();
    const StableId a{"V", "a.wav"};
    ASSERT_TRUE(s->put(a, sample_peaks(1, 2, 1)));
    const std::string before = read_bytes(file());

    // Refused before anything is written.
    auto long_id = s->put({std::string(70000, 'x'), "b"}, sample_peaks(1, 1, 1));
    ASSERT_FALSE(long_id);
    EXPECT_EQ(long_id.error().display(), "database error: 写峰值失败: 卷标识超过 65535 字节（70000 字节）");
    {
        // Ten bytes of room, fewer than the new record's 4-byte prefix, 24 fixed bytes, "x", "a"
        // and 9 pairs need.
        FileSizeLimit limit(before.size() + 10);
        auto too_big = s->put(a, sample_peaks(1, 9, 2));
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().display(), "database error: 写峰值失败: File too large (os error 27)");
    }
    // The entry in memory is the one from before the failed put.
    EXPECT_EQ(s->get(a), sample_peaks(1, 2, 1));
    EXPECT_EQ(s->entries().size(), 1u);
    s.reset();
    // What a failed append left is a damaged tail, cut at the next opening.
    EXPECT_EQ(open_ok()->get(a), sample_peaks(1, 2, 1));
    // The reopen cuts off the bytes the failed append managed to write.
    EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(PeakStoreTest, ClearScopedRemovesItsScopeAndCompactsTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        std::optional<std::vector<std::string>> volumes;
        std::uint64_t removed;
        std::vector<std::string> left;  // volumes whose entries stay
    };
    // The volume, when given, is used and the list ignored; an empty list removes nothing, and no
    // scope at all removes everything: A's two entries, B's and C's make 4, the superseded record
    // not counted.
    const std::vector<Case> cases{
        {"volume wins over the list", "A", std::vector<std::string>{"B"}, 2, {"B", "C"}},
        {"listed volumes", std::nullopt, std::vector<std::string>{"B", "C"}, 2, {"A"}},
        {"empty list", std::nullopt, std::vector<std::string>{}, 0, {"A", "B", "C"}},
        {"unknown volume", "Z", std::nullopt, 0, {"A", "B", "C"}},
        {"everything", std::nullopt, std::nullopt, 4, {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        auto s = open_ok();
        // A superseded record too, which a rewrite drops.
        ASSERT_TRUE(s->put({"A", "1"}, sample_peaks(1, 2, 0)));
        ASSERT_TRUE(s->put({"A", "1"}, sample_peaks(1, 2, 1)));
        ASSERT_TRUE(s->put({"A", "2"}, sample_peaks(1, 2, 2)));
        ASSERT_TRUE(s->put({"B", "1"}, sample_peaks(1, 2, 3)));
        ASSERT_TRUE(s->put({"C", "1"}, sample_peaks(1, 2, 4)));
        const std::string before = read_bytes(file());

        auto removed = s->clear_scoped(c.volume, c.volumes);
        ASSERT_TRUE(removed) << c.name;
        EXPECT_EQ(*removed, c.removed) << c.name;
        std::vector<std::string> left;
        for (auto& [id, d] : s->entries()) left.push_back(id.volume_uuid);
        std::sort(left.begin(), left.end());
        left.erase(std::unique(left.begin(), left.end()), left.end());
        EXPECT_EQ(left, c.left) << c.name;
        if (c.removed == 0) {
            // When nothing matches, the file is not rewritten at all.
            EXPECT_EQ(read_bytes(file()), before) << c.name << ": nothing to remove, nothing rewritten";
            continue;
        }
        // One record per kept entry, and nothing else beside the file.
        std::size_t want_size = 8;
        for (auto& [id, d] : s->entries()) want_size += record(id, d).size();
        EXPECT_EQ(read_bytes(file()).size(), want_size) << c.name;
        // The rewrite's temporary copy is not left beside the file.
        EXPECT_THAT(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir_.path()), {}),
                    ::testing::ElementsAre(file()))
            << c.name;
        // Appends go on into the new file.
        ASSERT_TRUE(s->put({"D", "1"}, sample_peaks(1, 1, 5)));
        const auto entries = s->entries();
        s.reset();
        auto reopened = open_ok();
        EXPECT_EQ(reopened->entries().size(), entries.size()) << c.name;
        EXPECT_EQ(reopened->get({"D", "1"}), sample_peaks(1, 1, 5)) << c.name;
        // With everything cleared, the file holds only the header and the new record.
        if (!c.volume && !c.volumes) {
            EXPECT_EQ(read_bytes(file()), "QNPEAKS2" + record({"D", "1"}, sample_peaks(1, 1, 5)));
        }
    }
}

TEST_F(PeakStoreTest, AFailedRewriteLeavesTheFileAndTheEntries) {
    auto s = open_ok();
    ASSERT_TRUE(s->put({"A", "1"}, sample_peaks(1, 2, 1)));
    // 200 pairs make this record over 800 bytes, far past the 100-byte limit below.
    ASSERT_TRUE(s->put({"B", "1"}, sample_peaks(1, 200, 2)));
    const std::string before = read_bytes(file());
    {
        // The kept record does not fit under the limit, so the new file cannot be written.
        FileSizeLimit limit(100);
        auto r = s->clear_scoped(std::string("A"), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "database error: 重写峰值文件失败: File too large (os error 27)");
    }
    EXPECT_EQ(s->entries().size(), 2u);
    // The old file is untouched and no temporary copy remains.
    EXPECT_EQ(read_bytes(file()), before);
    EXPECT_THAT(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir_.path()), {}),
                ::testing::ElementsAre(file()));
    // The store goes on appending to the file it has.
    ASSERT_TRUE(s->put({"C", "1"}, sample_peaks(1, 1, 3)));
    s.reset();
    EXPECT_EQ(open_ok()->entries().size(), 3u);
}

// The cache lives in the program's data folder. Run in a pid namespace, the program has the
// same pid every run: a rewrite goes past the name that a cut rewrite of an earlier run left,
// and removes that copy.
TEST_F(PeakStoreTest, ARewriteRemovesTheCopyThatACutRewriteOfAnEarlierRunLeft) {
    using namespace std::chrono;
    auto s = open_ok();
    ASSERT_TRUE(s->put({"A", "1"}, sample_peaks(1, 2, 1)));
    ASSERT_TRUE(s->put({"B", "1"}, sample_peaks(1, 2, 2)));
    // The name the test's comment gives for the copy a cut rewrite of an earlier run left.
    const std::filesystem::path left = dir_ / "quarn.peaks.tmp-1-0";
    write_bytes(left, read_bytes(file()));
    // An hour old, so it predates the process start given below.
    std::filesystem::last_write_time(left, std::filesystem::file_time_type::clock::now() - hours(1));

    // Poses as process 1 started now, so the rewrite's own name collides with the leftover copy.
    atomic_file::set_own_process_for_testing(
        atomic_file::OwnProcess{1, duration_cast<seconds>(system_clock::now().time_since_epoch()).count()});
    auto removed = s->clear_scoped(std::string("A"), std::nullopt);
    // Reset straight away so later rewrites see the real process.
    atomic_file::set_own_process_for_testing(std::nullopt);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, 1u);
    EXPECT_THAT(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir_.path()), {}),
                ::testing::ElementsAre(file()));
    s.reset();
    // Only B remains, whether read from the rewrite or from the leftover copy.
    EXPECT_EQ(keys(*open_ok()), (std::vector<StableId>{{"B", "1"}}));
}

TEST_F(PeakStoreTest, WriteFilteredCopiesOneVolume) {
    auto s = open_ok();
    ASSERT_TRUE(s->put({"A", "1"}, sample_peaks(1, 2, 1)));
    ASSERT_TRUE(s->put({"B", "1"}, sample_peaks(2, 2, 2)));
    ASSERT_TRUE(s->put({"A", "2"}, sample_peaks(1, 2, 3)));

    auto dest = dir_ / "export.peaks";
    // Only A's two entries are copied; B's is left out.
    auto n = s->write_filtered(dest, "A");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    auto exported = PeakStore::open(dest);
    ASSERT_TRUE(exported);
    EXPECT_THAT(keys(**exported), UnorderedElementsAre(StableId{"A", "1"}, StableId{"A", "2"}));
    EXPECT_EQ((*exported)->get({"A", "2"}), sample_peaks(1, 2, 3));
    EXPECT_EQ(s->entries().size(), 3u);  // the store itself is unchanged

    auto none = s->write_filtered(dir_ / "none.peaks", "Z");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    // An export with nothing to copy is still a valid, empty file: the bare header.
    EXPECT_EQ(read_bytes(dir_ / "none.peaks"), "QNPEAKS2");

    auto bad = s->write_filtered(dir_ / "missing-folder" / "x.peaks", "A");
    ASSERT_FALSE(bad);
    // Nothing is created when the destination's folder is missing.
    EXPECT_EQ(bad.error().display(), "database error: 建波形文件失败: No such file or directory (os error 2)");
}

TEST_F(PeakStoreTest, APutComputedBeforeAClearIsDropped) {
    auto s = open_ok();
    // The generation read before any clear; puts made with it stand for peaks computed then.
    const std::uint64_t before = s->clear_generation();
    ASSERT_TRUE(s->put({"A", "1"}, sample_peaks(1, 1, 1)));
    auto put = s->put_unless_cleared({"A", "2"}, sample_peaks(1, 1, 2), before);
    ASSERT_TRUE(put);
    // No clear since `before`, so the put is stored and reports true.
    EXPECT_TRUE(*put);

    // Even a clear that removes nothing ends what was read before it.
    ASSERT_TRUE(s->clear_scoped(std::nullopt, std::vector<std::string>{}));
    put = s->put_unless_cleared({"A", "3"}, sample_peaks(1, 1, 3), before);
    ASSERT_TRUE(put);
    // False means dropped: the result is still a success, not an error.
    EXPECT_FALSE(*put);
    EXPECT_FALSE(s->contains({"A", "3"}));
    // With the current generation the same put is stored.
    put = s->put_unless_cleared({"A", "3"}, sample_peaks(1, 1, 3), s->clear_generation());
    ASSERT_TRUE(put);
    EXPECT_TRUE(*put);
}

TEST_F(PeakStoreTest, PutsAndAClearFromSeveralThreadsLeaveFileAndMemoryAgreeing) {
    auto s = open_ok();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(s->put({"V" + std::to_string(t % 2), std::to_string(t * 100 + i)}, sample_peaks(1, 8, i)));
        });
    std::thread clearer([&] {
        // Five clears of V0 interleaved with the writers, so some V0 entries are removed and
        // others written after.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->clear_scoped(std::string("V0"), std::nullopt));
    });
    for (auto& w : writers) w.join();
    clearer.join();

    auto in_memory = s->entries();
    s.reset();
    auto reopened = open_ok();
    auto on_disk = reopened->entries();
    auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::sort(in_memory.begin(), in_memory.end(), by_key);
    std::sort(on_disk.begin(), on_disk.end(), by_key);
    // Whatever interleaving happened, the reloaded file holds exactly what memory held.
    EXPECT_EQ(on_disk, in_memory);
}

}  // namespace
}  // namespace quarn_core
