// The README's run command, scripts/run.sh, used as a tool in a pipe: its standard output must
// be the program's and nothing else. It runs the preset of this build tree, which is built
// already, so its build step has nothing to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kVersionInfo =
    R"({"productVersion":"0.1.0","buildTag":"20261208-release","edition":"基础版","hasVideo":false,"unnumbered":false})";

void write_script(const fs::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body));
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// `dir` first on this process's PATH, for a script whose commands of those names are the
// test's stand-ins.
std::string path_before(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

class RunCommand : public TempHome {
protected:
    // apt-get (and sudo, through which a user other than root runs it) refuse: a test installs
    // nothing, whatever the machine lacks.
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(home_ / "bin");
        for (const char* tool : {"apt-get", "sudo"}) write_script(home_ / "bin" / tool, "exit 1\n");
    }

    // Presets build in build/<preset name> of the sources.
    static std::optional<std::string> tree_preset() {
        const fs::path tree = CORVANE_BINARY_DIR;
        if (tree.parent_path() != fs::path(CORVANE_SOURCE_DIR) / "build") return std::nullopt;
        return tree.filename().string();
    }

    // Runs `bash scripts/run.sh args...` on this tree's preset, with `input` on its stdin. The
    // package check remembers what it found in the cache folder, which lies in the fresh HOME,
    // as does apt's log when something is missing.
    ProcessResult run_script(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "run.sh").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        StartedProgram script("/bin/bash", argv, home_,
                              {"CORVANE_PRESET=" + *tree_preset(), "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                               path_before(home_ / "bin"), "TMPDIR=" + home_.string()});
        script.write(input);
        script.close_input();
        return script.finish();
    }
};

TEST_F(RunCommand, StdoutCarriesNothingButTheProgramsOutput) {
    if (!tree_preset()) GTEST_SKIP() << "this tree was not configured by a preset";

    // The first run checks the packages and says so on stderr; the request on stdin is the
    // program's.
    const auto headless = run_script({"--headless"}, R"({"id":1,"cmd":"get_version_info"})" "\n");
    if (headless.err.find("install-deps: installing") != std::string::npos)
        GTEST_SKIP() << "this machine lacks packages, which a test does not install:\n" << headless.err;
    EXPECT_EQ(headless.status, 0) << headless.err;
    EXPECT_EQ(headless.out, std::string(R"({"id":1,"ok":)") + kVersionInfo + "}\n");
    EXPECT_THAT(headless.err, HasSubstr("install-deps: all "));

    // With everything in place the set-up has nothing to do and prints nothing at all.
    const auto call = run_script({"call", "get_version_info"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, std::string(kVersionInfo) + "\n");
    EXPECT_EQ(call.err, "");
}

// The package check of install-deps.sh, remembered in a stamp in a fresh cache folder. It
// runs on stand-ins in the temporary home, so that it never installs anything: a package
// database of its own (an installed package a line), a dpkg-query that answers from it, an
// apt-get that records its calls and adds what it installs, and a sudo that runs its command.
class PackageCheck : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(bin());
        write_script(bin() / "dpkg-query", fmt::format(R"(rc=0
for p in "$@"; do
  case $p in -*) continue ;; esac
  if grep -qx -- "$p" '{0}'; then
    printf 'install ok installed %s\n' "$p"
  else
    echo "dpkg-query: no packages found matching $p" >&2
    rc=1
  fi
done
exit $rc
)",
                                                       db().string()));
        write_script(bin() / "apt-get", fmt::format(R"(echo "$*" >>'{0}'
[ "$1" = install ] || exit 0
for p in "$@"; do
  case $p in install|-*) ;; *) echo "$p" >>'{1}' ;; esac
done
)",
                                                    apt_calls().string(), db().string()));
        write_script(bin() / "sudo", "exec \"$@\"\n");

        // The script's own list, one package a line.
        const auto listed = run_bash(
            {"-c", "eval \"$(sed -n '/^PACKAGES=(/,/^)/p' \"$0\")\"; printf '%s\\n' \"${PACKAGES[@]}\"", script_.string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        packages_ = listed.out;
        ASSERT_THAT(packages_, HasSubstr("\ncmake\n"));
    }

    ProcessResult run_bash(const std::vector<std::string>& args) {
        StartedProgram bash("/bin/bash", args, home_,
                            {"XDG_CACHE_HOME=" + (home_ / ".cache").string(), "CORVANE_DPKG_STATUS=" + db().string(),
                             path_before(bin())});
        bash.close_input();
        return bash.finish();
    }
    ProcessResult check() { return run_bash({script_.string()}); }
    fs::path stamp() const { return home_ / ".cache/corvane/install-deps.stamp"; }
    fs::path bin() const { return home_ / "bin"; }
    fs::path db() const { return home_ / "dpkg-status"; }
    fs::path apt_calls() const { return home_ / "apt-get.calls"; }

    const fs::path script_ = fs::path(CORVANE_SOURCE_DIR) / "scripts" / "install-deps.sh";
    std::string packages_;
};

// A stamp vouches only for the package database it was made with: one that a home folder
// brought from another system (restored, or shared) makes the check run again.
TEST_F(PackageCheck, AStampFromAnotherSystemDoesNotSkipTheCheck) {
    write_file(db(), packages_);
    const auto first = check();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("install-deps: all "));
    ASSERT_TRUE(fs::exists(stamp()));
    const auto again = check();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");

    const std::string foreign[] = {
        packages_,  // the list alone, newer than this system's database
        db().string() + " 1000 1.000000000\n" + packages_,
    };
    for (const std::string& text : foreign) {
        SCOPED_TRACE(text.substr(0, text.find('\n')));
        write_file(stamp(), text);
        const auto r = check();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("install-deps: all "));
        EXPECT_NE(read_file(stamp()), text);
        EXPECT_EQ(check().out, "");
    }
    EXPECT_FALSE(fs::exists(apt_calls()));
}

// A missing package is installed through apt-get, and the stamp names the database as the
// install left it: the next run checks nothing again.
TEST_F(PackageCheck, AMissingPackageIsInstalledAndStampedAfterwards) {
    std::string all_but_sox = packages_;
    const auto at = all_but_sox.find("\nsox\n");
    ASSERT_NE(at, std::string::npos);
    all_but_sox.erase(at + 1, 4);
    write_file(db(), all_but_sox);

    const auto first = check();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("install-deps: installing sox\n"));
    EXPECT_THAT(first.out, HasSubstr("install-deps: all "));
    const std::string calls = "update -qq\ninstall -y --no-install-recommends sox\n";
    EXPECT_EQ(read_file(apt_calls()), calls);
    ASSERT_TRUE(fs::exists(stamp()));

    const auto again = check();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(read_file(apt_calls()), calls);
}

}  // namespace
}  // namespace corvane_test
