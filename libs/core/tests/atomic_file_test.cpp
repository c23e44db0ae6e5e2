// Whole-file replacement: what a completed replacement removes beside its target (the copies
// that writers killed between write and rename left), and everything it must leave.
#include "quarn_core/atomic_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "quarn_core/fd_io.hpp"
#include "test_support.hpp"

extern char** environ;

namespace atomic_file_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace atomic_file = quarn_core::atomic_file;

pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class LeftCopies : public ::testing::Test {
protected:
    void SetUp() override {
        ended_ = spawn({"/bin/true"});
        ASSERT_GT(ended_, 0);
        ::waitpid(ended_, nullptr, 0);
        running_ = spawn({"/bin/sleep", "600"});
        ASSERT_GT(running_, 0);
    }
    void TearDown() override {
        if (running_ > 0) {
            ::kill(running_, SIGKILL);
            ::waitpid(running_, nullptr, 0);
        }
    }
    fs::path copy(pid_t pid, int n) const {
        return dir_ / ("prefs.json.tmp-" + std::to_string(pid) + "-" + std::to_string(n));
    }

    quarn_core::testing::TempDir dir_;
    pid_t ended_ = -1;    // a process that has ended
    pid_t running_ = -1;  // one that runs until the test ends
};

// Copies that cut writes left beside a target, each written `age` ago: which of them a
// completed replacement in the program's own folder removes.
TEST_F(LeftCopies, ACompletedReplacementInTheProgramsFolderRemovesTheCopiesOfWritersThatAreGone) {
    const fs::path target = dir_ / "prefs.json";
    put(target, "old");
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    put(outside / "kept", "not ours");

    struct Case {
        fs::path path;
        fs::file_time_type::duration age;
        bool removed;
    };
    const fs::path locked = copy(ended_, 2);
    const fs::path link = copy(ended_, 5);
    const fs::path folder = copy(ended_, 6);
    const std::string dead = std::to_string(ended_);
    const Case cases[] = {
        {copy(ended_, 0), 1h, true},   // a cut save
        {copy(ended_, 17), 1h, true},  // another one of the same process
        {copy(running_, 1), 1h, true},  // written before the process that now has its pid started
        // Written just now: a writer in another pid namespace, whose pid means nothing here,
        // may not hold its lock yet, or may have been refused one.
        {copy(ended_, 4), 0h, false},
        {copy(::getpid(), 3), 0h, false},  // this process's own, which may be written right now
        {copy(running_, 0), 0h, false},    // a running process's
        {locked, 1h, false},               // locked by its writer, whose pid tells nothing here
        {link, 1h, false},                 // a link is no copy, and is not followed
        {folder, 1h, false},
        {dir_ / ("other.json.tmp-" + dead + "-0"), 1h, false},  // another file's
        {dir_ / ("aprefs.json.tmp-" + dead + "-0"), 1h, false},
        {dir_ / ("prefs.json.tmp-" + dead), 1h, false},
        {dir_ / ("prefs.json.tmp-" + dead + "-0.old"), 1h, false},
        {dir_ / ("prefs.json.tmp-" + dead + "-"), 1h, false},
        {dir_ / "prefs.json.tmp-x-0", 1h, false},
        {dir_ / ("prefs.json.tmp--" + dead + "-0"), 1h, false},
    };
    for (const Case& c : cases) {
        if (c.path == link) {
            fs::create_symlink(outside / "kept", c.path);
            continue;
        }
        if (c.path == folder) fs::create_directories(c.path / "inside");
        else put(c.path, "{\"marks_backup_key\":\"k\"}");
        fs::last_write_time(c.path, fs::file_time_type::clock::now() - c.age);
    }
    const int holder = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    // A replacement that does not complete removes nothing, and neither does one into a
    // folder the user chose, where a file of such a name may be the user's.
    EXPECT_FALSE(atomic_file::replace(target, atomic_file::Folder::own, "cut", [] { return false; }).has_value());
    ASSERT_TRUE(atomic_file::replace(target, atomic_file::Folder::user, "user's").has_value());
    EXPECT_EQ(slurp(target), "user's");
    for (const Case& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.path;

    ASSERT_TRUE(atomic_file::replace(target, atomic_file::Folder::own, "new").has_value());
    EXPECT_EQ(slurp(target), "new");
    std::set<std::string> left{"prefs.json", "outside"};
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.path;
        if (!c.removed) left.insert(c.path.filename().string());
    }
    EXPECT_EQ(names_in(dir_.path()), left);
    EXPECT_EQ(slurp(outside / "kept"), "not ours");
    EXPECT_TRUE(fs::exists(folder / "inside"));

    // Once its writer lets go, the locked copy goes with the next replacement.
    ::close(holder);
    ASSERT_TRUE(atomic_file::replace(target, atomic_file::Folder::own, "newer").has_value());
    EXPECT_FALSE(fs::exists(locked));
}

// A writer keeps its copy locked from its creation to the rename, so another process's
// clean-up never takes a copy that is still being written.
TEST_F(LeftCopies, AWriterHoldsItsCopyUntilTheRename) {
    const fs::path target = dir_ / "quarn.peaks";
    bool checked = false;
    auto r = atomic_file::replace_with(
        target, atomic_file::Folder::own, [](int fd) { return quarn_core::fd_io::write_all(fd, "x", 1); },
        [&] {
            for (const auto& e : fs::directory_iterator(dir_.path())) {
                const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1) << e.path();
                EXPECT_EQ(errno, EWOULDBLOCK);
                ::close(fd);
                checked = true;
            }
            return true;
        });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(checked);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"quarn.peaks"});
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// A program in a pid namespace (a sandboxed desktop app) gets the same pid every run: the
// fixture stands for such a run, pid 1, started `kStarted` ago, its copies' counter at 0.
class SamePidEveryRun : public ::testing::Test {
protected:
    static constexpr auto kStarted = 2h;
    void SetUp() override {
        const auto started = std::chrono::system_clock::now() - kStarted;
        atomic_file::set_own_process_for_testing(atomic_file::OwnProcess{
            kPid, std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count()});
    }
    void TearDown() override { atomic_file::set_own_process_for_testing(std::nullopt); }

    // The copy of the target that this pid names `n`.
    fs::path copy(int n) const {
        return dir_ / ("prefs.json.tmp-" + std::to_string(kPid) + "-" + std::to_string(n));
    }
    // Leaves that copy, as a cut write last wrote it `age` ago.
    fs::path leave(int n, fs::file_time_type::duration age) const {
        put(copy(n), kLeft);
        fs::last_write_time(copy(n), fs::file_time_type::clock::now() - age);
        return copy(n);
    }

    static constexpr pid_t kPid = 1;
    static constexpr const char* kLeft = "{\"marks_backup_key\":\"k\"}";
    quarn_core::testing::TempDir dir_;
};

TEST_F(SamePidEveryRun, ACopyOfAnEarlierRunIsRemovedAndOneOfThisRunKept) {
    leave(0, 3h);                        // the cut save of an earlier run, holding the first name
    const fs::path ours = leave(1, 1h);  // written by this run, which may be writing it still

    ASSERT_TRUE(atomic_file::replace(dir_ / "prefs.json", atomic_file::Folder::own, "new").has_value());
    EXPECT_EQ(slurp(dir_ / "prefs.json"), "new");
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"prefs.json", ours.filename().string()}));
}

// A name that is taken moves the writer on to the next one, and never onto the file there;
// past a bound the write gives up.
TEST_F(SamePidEveryRun, ATakenNameMovesTheWriterOnToTheNext) {
    struct Case {
        const char* name;
        int taken;  // copies 0 .. taken-1 are there, each written just now
        bool written;
    };
    const Case cases[] = {
        {"the first name", 1, true},
        {"a run of names", 10, true},
        {"far more names than cut writes leave", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        SetUp();  // a new run: its counter starts at 0 again
        put(dir_ / "prefs.json", "old");
        for (int n = 0; n < c.taken; ++n) leave(n, 0h);

        for (auto folder : {atomic_file::Folder::own, atomic_file::Folder::user}) {
            auto r = atomic_file::replace(dir_ / "prefs.json", folder, "new");
            EXPECT_EQ(r.has_value(), c.written);
            if (!r) {
                EXPECT_EQ(r.error(), std::error_code(EEXIST, std::system_category()));
            }
            EXPECT_EQ(slurp(dir_ / "prefs.json"), c.written ? "new" : "old");
            EXPECT_EQ(names_in(dir_.path()).size(), 1u + c.taken);
        }
        for (int n = 0; n < c.taken; ++n) EXPECT_EQ(slurp(copy(n)), kLeft);
    }
}

}  // namespace atomic_file_test
