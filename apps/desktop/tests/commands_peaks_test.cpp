// The peak commands through the dispatcher, with a real catalogue, a real peak cache and
// real WAV files on a volume mounted in the test's HOME; and start-up opening the cache in
// the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "quarn_core/peaks.hpp"
#include "test_support.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::Answer;
using ::testing::StartsWith;

// A catalogued sound that holds the decoder in its open() until the test lets it go: a named
// pipe at the sound's path, whose reader waits for a writer. Let go, the path holds `bytes`,
// and a reader already at the pipe reads a stream that is no sound (an error, never a hang).
class PipeHeldSound {
public:
    PipeHeldSound(const fs::path& path, const fs::path& pipe, std::string bytes)
        : path_(path), pipe_(pipe), bytes_(std::move(bytes)) {
        EXPECT_EQ(::mkfifo(pipe_.c_str(), 0644), 0) << pipe_;
        fs::create_hard_link(pipe_, path_);
    }
    ~PipeHeldSound() {
        let_go();
        if (writer_ >= 0) ::close(writer_);
    }
    PipeHeldSound(const PipeHeldSound&) = delete;
    PipeHeldSound& operator=(const PipeHeldSound&) = delete;

    void let_go() {
        if (writer_ >= 0) return;
        write_file(path_.string() + ".new", bytes_);
        fs::rename(path_.string() + ".new", path_);
        // Held open to the end: a reader that found the pipe before the rename never waits
        // for a writer, and never for more than these bytes.
        writer_ = ::open(pipe_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer_, 0) << pipe_;
        constexpr std::string_view kNoSound = "no sound, only words";  // longer than a header
        ASSERT_EQ(::write(writer_, kNoSound.data(), kNoSound.size()), static_cast<ssize_t>(kNoSound.size()));
    }

private:
    fs::path path_, pipe_;
    std::string bytes_;
    int writer_ = -1;
};

class PeakCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        data_ = data_dir();
        mount_ = home_ / "mnt-a";
        fs::create_directories(mount_ / "sfx");
        h_.emplace(data_);
        auto store = quarn_core::PeakStore::open(data_ / "quarn.peaks");
        ASSERT_TRUE(store) << store.error().display();
        h_->state().peaks = *store;
        auto repo = h_->repo();
        using quarn_core::Volume;
        ASSERT_TRUE(repo->upsert_volume(Volume{"A", "Disk A", mount_.string(), true, 1}));
        ASSERT_TRUE(repo->upsert_volume(Volume{"B", "Disk B", "/nonexistent-corvane/B", false, 1}));
    }
    void TearDown() override {
        // A worker still winding down holds only its own references; let it finish its file.
        for (int i = 0; i < 400 && !progress()["done"].get<bool>(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h_.reset();
        TempHome::TearDown();
    }

    // A mono float WAV of the given samples at 8 kHz.
    static std::string wav(std::vector<float> samples) {
        return test_wav::float_wav(8000, 1, samples.size(), [&](std::size_t i, unsigned) { return samples[i]; });
    }
    // Such a WAV, listed in the catalogue on volume A.
    void add_wav(const std::string& rel, std::vector<float> samples) {
        write_file(mount_ / rel, wav(std::move(samples)));
        add_asset("A", rel);
    }
    // One listed there that holds the decoder until the test lets it go.
    std::unique_ptr<PipeHeldSound> add_held_wav(const std::string& rel, std::vector<float> samples) {
        auto held = std::make_unique<PipeHeldSound>(mount_ / rel, home_ / "held.pipe", wav(std::move(samples)));
        add_asset("A", rel);
        return held;
    }
    void add_asset(const std::string& volume, const std::string& rel) {
        quarn_core::AssetFile a;
        a.id = {volume, rel};
        a.file_name = rel.substr(rel.rfind('/') + 1);
        a.ext = "wav";
        a.abs_path = (mount_ / rel).string();
        ASSERT_TRUE(h_->repo()->upsert_assets({a}));
    }

    Answer call(const std::string& name, std::string_view payload = "{}") { return h_->call_json(name, payload); }
    std::string ok(const std::string& name, std::string_view payload = "{}") {
        auto a = call(name, payload);
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? a->dump() : "";
    }
    Json progress() { return call("backfill_progress").value(); }
    Json wait_done() {
        for (int i = 0; i < 2000; ++i) {
            Json p = progress();
            if (p["done"].get<bool>()) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the backfill did not end";
        return progress();
    }

    fs::path data_;
    fs::path mount_;
    std::optional<Harness> h_;
};

TEST_F(PeakCommands, EnsurePeaksComputesStoresAndAnswersThem) {
    add_wav("sfx/door.wav", {0.5f, -0.25f, 0.1f, -INFINITY});
    const std::string key = R"({"volumeUuid":"A","relPath":"sfx/door.wav"})";
    EXPECT_EQ(ok("get_peaks", key), "null");
    EXPECT_FALSE(h_->state().peaks->contains({"A", "sfx/door.wav"}));

    const std::string want =
        R"({"sampleRate":8000,"channels":1,"frames":4,"buckets":[{"min":0.5,"max":0.5},{"min":-0.25,"max":-0.25},)"
        R"({"min":0.1,"max":0.1},{"min":null,"max":null}]})";
    EXPECT_EQ(ok("ensure_peaks", key), want);
    EXPECT_EQ(ok("get_peaks", key), want);
    EXPECT_EQ(ok("ensure_peaks", key), want);  // from the cache now

    // Stored in the cache file at 16 bits.
    auto reopened = quarn_core::PeakStore::open(data_ / "quarn.peaks");
    ASSERT_TRUE(reopened);
    auto stored = (*reopened)->get({"A", "sfx/door.wav"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->buckets[0].max, 16384 / 32767.0f);
}

TEST_F(PeakCommands, EnsurePeaksAnswersTheFirstErrorAsItsText) {
    add_asset("A", "sfx/gone.wav");
    write_file(mount_ / "sfx/words.wav", "not a sound at all, only words");
    add_asset("A", "sfx/words.wav");
    add_asset("B", "x.wav");
    struct Case {
        const char* payload;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"volumeUuid":"Q","relPath":"x.wav"})", "not found: 卷未注册：Q"},
        {R"({"volumeUuid":"B","relPath":"x.wav"})", "volume error: 卷离线，无法播放：Disk B（B）"},
        {R"({"volumeUuid":"A","relPath":"sfx/gone.wav"})", "not found: 文件不存在：" + (mount_ / "sfx/gone.wav").string()},
        {R"({"volumeUuid":"A","relPath":"sfx/words.wav"})", "格式探测失败: "},
        {R"({"volumeUuid":"A"})", "invalid args `relPath` for command `ensure_peaks`: "},
    };
    for (const auto& c : cases) {
        auto a = call("ensure_peaks", c.payload);
        ASSERT_FALSE(a) << c.payload;
        EXPECT_THAT(a.error(), StartsWith(c.error)) << c.payload;
    }
    EXPECT_TRUE(h_->state().peaks->entries().empty());
}

TEST_F(PeakCommands, BackfillRunsStopsAndReportsAsTheFrontEndSeesIt) {
    const std::string idle =
        R"({"computed":0,"skipped":0,"errors":0,"offline":0,"lastError":null,"missing":0,"current":null,)"
        R"("done":true,"run":0,"stopped":false})";
    EXPECT_EQ(ok("backfill_progress"), idle);
    EXPECT_EQ(ok("backfill_request_now", R"({"volumeUuid":"A","relPath":"sfx/a.wav"})"), "null");  // no run: nothing
    EXPECT_EQ(ok("stop_backfill"), "null");
    EXPECT_EQ(ok("backfill_progress"), idle);  // a stop without a run changes nothing

    add_wav("sfx/a.wav", {0.5f, -0.5f});
    add_wav("sfx/b.wav", {0.25f});
    add_asset("A", "sfx/gone.wav");
    add_asset("B", "x.wav");
    EXPECT_EQ(ok("start_backfill", "{}"), "null");
    Json p = progress();
    EXPECT_EQ(p["run"], 1);
    EXPECT_EQ(p["stopped"], false);
    p = wait_done();
    EXPECT_EQ(p.dump(), R"({"computed":2,"skipped":0,"errors":0,"offline":1,"lastError":null,"missing":1,)"
                        R"("current":"vol:B:x.wav","done":true,"run":1,"stopped":false})");
    EXPECT_EQ(ok("get_peaks", R"({"volumeUuid":"A","relPath":"sfx/b.wav"})"),
              R"({"sampleRate":8000,"channels":1,"frames":1,"buckets":[{"min":0.25,"max":0.25}]})");

    // A second run finds them cached; a stop then forgets the run.
    EXPECT_EQ(ok("start_backfill", R"({"volume":"A"})"), "null");
    p = wait_done();
    EXPECT_EQ(p["skipped"], 2);
    EXPECT_EQ(p["run"], 2);
    EXPECT_EQ(ok("stop_backfill"), "null");
    EXPECT_EQ(ok("backfill_progress"),
              R"({"computed":0,"skipped":0,"errors":0,"offline":0,"lastError":null,"missing":0,"current":null,)"
              R"("done":true,"run":2,"stopped":true})");
    EXPECT_EQ(ok("stop_backfill"), "null");
    EXPECT_EQ(progress()["stopped"], true);

    // An empty list of online volumes visits nothing.
    EXPECT_EQ(ok("start_backfill", R"({"onlineVolumes":[]})"), "null");
    p = wait_done();
    EXPECT_EQ(p.dump(), R"({"computed":0,"skipped":0,"errors":0,"offline":0,"lastError":null,"missing":0,)"
                        R"("current":null,"done":true,"run":3,"stopped":false})");
}

TEST_F(PeakCommands, APausedRunKeepsItsCountersAndServesNoRequest) {
    // The run cannot get past the second file before the pause, however it is scheduled.
    std::unique_ptr<PipeHeldSound> second;
    for (int i = 0; i < 6; ++i) {
        const std::string rel = fmt::format("sfx/{}.wav", i);
        const std::vector<float> samples{0.1f * static_cast<float>(i)};
        if (i == 1) second = add_held_wav(rel, samples);
        else add_wav(rel, samples);
    }
    EXPECT_EQ(ok("start_backfill"), "null");
    for (int i = 0; i < 3000 && progress()["computed"].get<int>() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ok("pause_backfill"), "null");
    second->let_go();
    const Json p = wait_done();
    // Ended after the file under way at the pause.
    EXPECT_GE(p["computed"].get<int>(), 1);
    EXPECT_LE(p["computed"].get<int>(), 2);
    EXPECT_EQ(p["stopped"], false);
    EXPECT_EQ(p["run"], 1);

    // Queued on the paused run, never served.
    EXPECT_EQ(ok("backfill_request_now", R"({"volumeUuid":"A","relPath":"sfx/5.wav"})"), "null");
    EXPECT_EQ(progress(), p);
    EXPECT_EQ(ok("pause_backfill"), "null");
}

TEST_F(PeakCommands, ClearPeaksRemovesItsScopeAndEndsTheRun) {
    auto& store = *h_->state().peaks;
    for (const char* v : {"A", "B", "C"})
        ASSERT_TRUE(store.put({v, "1.wav"}, quarn_core::PeakData{8000, 1, 1, {{0, 0}}}));

    EXPECT_EQ(ok("clear_peaks", R"({"onlineVolumes":[]})"), "0");
    EXPECT_EQ(progress()["run"], 1);
    EXPECT_EQ(ok("clear_peaks", R"({"volume":"B","onlineVolumes":["A","C"]})"), "1");
    EXPECT_FALSE(store.contains({"B", "1.wav"}));
    EXPECT_TRUE(store.contains({"A", "1.wav"}));

    // A running backfill is cancelled and dropped; the stopped flag keeps its value. Its first
    // file holds it, so that it has stored nothing when the clear counts.
    auto first = add_held_wav("sfx/0.wav", {0.5f});
    for (int i = 1; i < 4; ++i) add_wav(fmt::format("sfx/{}.wav", i), {0.5f});
    EXPECT_EQ(ok("start_backfill"), "null");
    EXPECT_EQ(ok("clear_peaks", "{}"), "2");
    EXPECT_EQ(ok("backfill_progress"),
              R"({"computed":0,"skipped":0,"errors":0,"offline":0,"lastError":null,"missing":0,"current":null,)"
              R"("done":true,"run":4,"stopped":false})");
    // Whatever the cancelled worker was computing never lands after the clear.
    first->let_go();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(store.entries().empty());
}

class PeakProgram : public TempHome {};

TEST_F(PeakProgram, StartUpOpensTheCacheAndKeepsWhatWasComputed) {
    const fs::path data = data_dir();
    const fs::path mount = home_ / "mnt";
    fs::create_directories(mount);
    write_file(mount / "hit.wav", test_wav::float_wav(8000, 2, 2, [](std::size_t i, unsigned c) {
                                    return i == 0 ? (c ? -1.0f : 1.0f) : 0.0f;
                                }));
    {
        auto repo = quarn_core::SqliteRepository::open(data / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"A", "A", mount.string(), true, 1}));
    }
    const std::string key = R"({"volumeUuid":"A","relPath":"hit.wav"})";
    const std::string want =
        R"({"sampleRate":8000,"channels":2,"frames":2,"buckets":[{"min":1.0,"max":1.0},{"min":-1.0,"max":-1.0},)"
        R"({"min":0.0,"max":0.0},{"min":0.0,"max":0.0}]})"
        "\n";
    auto computed = run_program({"call", "ensure_peaks", key}, home_);
    ASSERT_EQ(computed.status, 0) << computed.err;
    EXPECT_EQ(computed.out, want);
    EXPECT_THAT(read_file(data / "quarn.peaks"), StartsWith("QNPEAKS2"));
    // The next run loads it at start-up.
    auto cached = run_program({"call", "get_peaks", key}, home_);
    EXPECT_EQ(cached.out, want) << cached.err;
}

TEST_F(PeakProgram, ACacheThatCannotOpenEndsStartUpWithItsPanic) {
    const fs::path data = data_dir();
    write_file(data / "quarn.peaks", "NOTPEAKS and more");
    auto r = run_program({"call", "get_build_tag"}, home_);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr("打开峰值缓存失败: Database(\"峰值文件魔数不匹配（非 quarn.peaks）\")"));
    EXPECT_EQ(read_file(log_dir() / ".crash_marker"), "crash");
    EXPECT_EQ(read_file(data / "quarn.peaks"), "NOTPEAKS and more");
}

}  // namespace
}  // namespace corvane_test
