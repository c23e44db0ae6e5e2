// SIGTERM, SIGINT and SIGHUP end the program the orderly way: the model server the run
// started stops with it and its pid file goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "translate_fixtures.hpp"

namespace corvane_test {
namespace {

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

}  // namespace
}  // namespace corvane_test
