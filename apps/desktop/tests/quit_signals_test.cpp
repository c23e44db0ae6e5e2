// SIGTERM, SIGINT and SIGHUP end the program: the first the orderly way (the model server the
// run started stops with it and its pid file goes), a second one, or one once the orderly end
// is under way, at once with the signal's own status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <csignal>
#include <regex>
#include <thread>

#include "corvane_desktop/host/quit_signals.hpp"
#include "sound_files.hpp"
#include "translate_fixtures.hpp"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

constexpr std::pair<int, const char*> kQuitSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Asks `done` every 10 ms until it holds, for up to a minute.
template <typename Done>
bool within_a_minute(Done done) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; !done();) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether `sig`, sent to the process `pid`, still waits to be taken by one of its threads.
bool signal_pending(pid_t pid, int sig) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Sends `sig` and waits until the program has taken it, so that the next one is a signal of
// its own rather than merged into this one.
void send_taken(pid_t pid, int sig) {
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(within_a_minute([&] { return !signal_pending(pid, sig); }));
}

// A write lease on a file: another process that opens it waits in the opening until the lease
// goes (or the system's lease-break time, 45 s by default, has passed).
class Lease {
public:
    explicit Lease(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        // The notice that someone opens the file comes as a signal that does nothing.
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, SIGWINCH) == 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    bool held() const { return held_; }
    // Whether another process is opening the file now, waiting for the lease to go.
    bool wanted() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }
    // Waits until another process is opening the file.
    bool opened_elsewhere() const {
        return within_a_minute([&] { return wanted(); });
    }
    void release() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    bool held_ = false;
};

class QuitSignals : public TempHome {};

TEST_F(QuitSignals, EndTheProgramAndTheModelServerItStarted) {
    // The program's own folder is where it looks for the server script.
    ProgramCopy program;
    write_file(program.dir() / "translate_server.py", "# stand-in\n");
    fs::create_directories(data_dir() / "models");
    const fs::path model = data_dir() / "models" / te::MODEL_FILE_NAME;
    write_file(model, "");
    fs::resize_file(model, te::MODEL_SIZE);
    {
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_assets({test_asset("V", "dog.wav", "Dog bark")}));
    }
    const fs::path pid_file = data_dir() / "translate_engine.pid";

    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        StartedProgram headless(program.exe(), {"--headless"}, home_,
                                {std::string("CORVANE_PYTHON=") + FAKE_MODEL_SERVER_EXE});
        headless.write(R"({"id":1,"cmd":"translate_keys","args":{"keys":[["V","dog.wav"]],"engine":"model"}})"
                       "\n");
        ASSERT_TRUE(headless.wait_for_line(R"("id":1)")) << headless.output().err;
        // Translated by the model server, which is running.
        ASSERT_THAT(headless.output().out, ::testing::HasSubstr(R"("translated":1)"));
        const pid_t server = std::stoi(read_file(pid_file));
        ASSERT_TRUE(process_alive(server));

        // The input stays open: the signal alone ends the program.
        ASSERT_EQ(::kill(headless.pid(), signal), 0);
        auto r = headless.finish();
        const bool left = process_alive(server);
        if (left) ::kill(server, SIGKILL);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(left);
        EXPECT_FALSE(fs::exists(pid_file));
        std::error_code ec;
        fs::remove(pid_file, ec);
    }
}

class QuitSignalRun : public TempHome {};

// An answer far larger than a pipe holds, which the test leaves unread, keeps headless mode
// from ending the orderly way: a second signal ends it all the same.
TEST_F(QuitSignalRun, ASecondSignalEndsAnOrderlyEndThatHangs) {
    {
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->set_pref("big", std::string(4 << 20, 'x')));
    }
    for (const auto& [signal, name] : kQuitSignals) {
        SCOPED_TRACE(name);
        StartedProgram headless(CORVANE_DESKTOP_EXE, {"--headless"}, home_);
        headless.write(R"({"id":1,"cmd":"get_prefs"})" "\n");
        // The answer has begun, and its writer waits for a reader.
        ASSERT_TRUE(within_a_minute([&] { return headless.unread_output() > 0; }));
        send_taken(headless.pid(), signal);
        ASSERT_EQ(::kill(headless.pid(), signal), 0);
        const bool ended = headless.ends_within(30s);
        // Reading the answer lets a program that did not end finish.
        const auto r = headless.finish();
        EXPECT_TRUE(ended);
        EXPECT_EQ(r.signal, signal);
        EXPECT_EQ(r.status, 128 + signal);
    }
}

// Start-up waits in opening the peak cache, which the test holds, when the signals come; a
// request waits on the input, which stays open.
TEST_F(QuitSignalRun, ASignalDuringStartUpLetsItFinishThenEnds) {
    ASSERT_EQ(run_program({"call", "get_build_tag"}, home_).status, 0);  // the stores exist
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signals;
        int status;
        int killed_by;
        std::string err;  // how standard error ends
    };
    const Case cases[] = {
        {"headless takes no input", {"--headless"}, 1, 0, 0, ""},
        {"call runs no command", {"call", "set_pref", R"({"key":"k","value":"v"})"}, 1, 1, 0, "no answer\n"},
        {"a second signal", {"--headless"}, 2, 128 + SIGTERM, SIGTERM, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lease lease(data_dir() / "quarn.peaks");
        ASSERT_TRUE(lease.held()) << std::strerror(errno);
        StartedProgram program(CORVANE_DESKTOP_EXE, c.args, home_);
        program.write(R"({"id":1,"cmd":"get_build_tag"})" "\n");
        ASSERT_TRUE(lease.opened_elsewhere());
        send_taken(program.pid(), SIGTERM);
        if (c.signals == 2) {
            ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
            EXPECT_TRUE(program.ends_within(30s));
        }
        lease.release();
        const auto r = program.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.signal, c.killed_by);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, ::testing::EndsWith(c.err));
        EXPECT_EQ(run_program({"call", "get_prefs"}, home_).out, "[]\n");
    }
}

// Every file of the library is held, so the scan reads one only when the test lets it: the
// signal comes while it waits for its first, and the test then lets the files go one at a
// time until the program ends. The quit action, however late it runs, cancels the scan long
// before its last file, and the call says so.
TEST_F(QuitSignalRun, CallSaysSoWhenTheScanItStartedWasCancelled) {
    const fs::path library = home_ / "library";
    constexpr unsigned kFiles = 201;
    put_file(library / "first.wav", wav_bytes());
    for (unsigned i = 1; i < kFiles; ++i) put_file(library / "more" / fmt::format("take {:03}.wav", i), wav_bytes("", i));
    std::vector<std::unique_ptr<Lease>> leases;
    for (const auto& e : fs::recursive_directory_iterator(library)) {
        if (!e.is_regular_file()) continue;
        leases.push_back(std::make_unique<Lease>(e.path()));
        ASSERT_TRUE(leases.back()->held()) << std::strerror(errno);
    }
    ASSERT_EQ(leases.size(), kFiles);
    auto any_wanted = [&] {
        return std::any_of(leases.begin(), leases.end(), [](const auto& l) { return l->wanted(); });
    };

    StartedProgram call(CORVANE_DESKTOP_EXE,
                        {"call", "start_scan", corvane_desktop::to_wire(Json{{"paths", {library.string()}}})}, home_);
    ASSERT_TRUE(within_a_minute(any_wanted));
    send_taken(call.pid(), SIGTERM);
    unsigned let_go = 0;
    for (;;) {
        for (auto& l : leases)
            if (l->wanted()) {
                l->release();
                ++let_go;
            }
        ASSERT_TRUE(within_a_minute([&] { return any_wanted() || call.ends_within(0s); }));
        if (call.ends_within(0s)) break;
    }
    leases.clear();
    const auto r = call.finish();
    EXPECT_LT(let_go, kFiles);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(
        r.err, said, std::regex(fmt::format("scan cancelled: ([0-9]+) of {} audio files scanned\n$", kFiles))))
        << r.err;
    EXPECT_LT(std::stoul(said[1]), kFiles);
    const auto listed = run_program({"call", "list_assets", R"({"limit":1000,"offset":0})"}, home_);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_LT(Json::parse(listed.out).size(), kFiles);
}

// Once the front door has stopped serving, the process is on its way out: a signal then ends
// it at once, the first one too.
TEST(QuitSignalDeathTest, AfterServingASignalEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& [signal, name] : kQuitSignals) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                std::signal(signal, SIG_DFL);
                corvane_desktop::host::install_quit_signals();
                { corvane_desktop::host::QuitOnSignal serving([] {}); }
                std::raise(signal);
            },
            ::testing::KilledBySignal(signal), "");
    }
}

}  // namespace
}  // namespace corvane_test
