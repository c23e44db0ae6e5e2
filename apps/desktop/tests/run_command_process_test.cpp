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

class RunCommand : public TempHome {
protected:
    // Presets build in build/<preset name> of the sources.
    static std::optional<std::string> tree_preset() {
        const fs::path tree = CORVANE_BINARY_DIR;
        if (tree.parent_path() != fs::path(CORVANE_SOURCE_DIR) / "build") return std::nullopt;
        return tree.filename().string();
    }

    // Runs `bash scripts/run.sh args...` on this tree's preset, with `input` on its stdin. The
    // package check remembers what it found in the cache folder, which lies in the fresh HOME.
    ProcessResult run_script(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "run.sh").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        StartedProgram script("/bin/bash", argv, home_,
                              {"CORVANE_PRESET=" + *tree_preset(), "XDG_CACHE_HOME=" + (home_ / ".cache").string()});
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
    EXPECT_EQ(headless.status, 0) << headless.err;
    EXPECT_EQ(headless.out, std::string(R"({"id":1,"ok":)") + kVersionInfo + "}\n");
    EXPECT_THAT(headless.err, HasSubstr("install-deps: all "));

    // With everything in place the set-up has nothing to do and prints nothing at all.
    const auto call = run_script({"call", "get_version_info"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, std::string(kVersionInfo) + "\n");
    EXPECT_EQ(call.err, "");
}

}  // namespace
}  // namespace corvane_test
