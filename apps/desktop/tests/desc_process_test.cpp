// The description and rename commands through the real program's headless front door, on
// real files in a temporary HOME: restoring from embedded descriptions, renaming files with
// the catalogue following, deriving descriptions and cleaning vendor tails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

// A short 16-bit mono WAV file, with a broadcast-wave chunk when a description is given.
std::string wav(std::optional<std::string> description) {
    // PCM format 1, one channel, 8000 Hz, byte rate 16000 (8000 × 2 bytes), block align 2, 16 bits
    // per sample.
    std::string body = "WAVE" + riff_chunk("fmt ", le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16));
    if (description) {
        // The bext chunk is a fixed 602 zero bytes, and the description text overwrites its start.
        std::string bext(602, '\0');
        bext.replace(0, description->size(), *description);
        body += riff_chunk("bext", bext);
    }
    // 64 zero bytes of samples, which is 32 frames at 2 bytes a frame.
    body += riff_chunk("data", std::string(64, '\0'));
    // The RIFF size counts everything after the size field: "WAVE" plus every chunk.
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

class DescProgram : public TempHome {
protected:
    // Both variables are saved before they are unset and put back in TearDown. Without them, the
    // test's repository and the child program both find quarn.db under the temporary HOME.
    void SetUp() override {
        TempHome::SetUp();
        // The program finds its folders from HOME alone.
        for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
            ::unsetenv(var);
        }
        lib_ = home_ / "Zentrix Archive";
        fs::create_directories(lib_ / "Doors");
        // This is the same catalogue file the headless program opens later. It must be opened
        // after the variables are unset, or it would point at another folder.
        repo_ = quarn_core::SqliteRepository::open(corvane_desktop::app_data_dir() / "quarn.db").value();
    }
    void TearDown() override {
        // The repository is closed before the environment and the temporary HOME are torn down.
        repo_.reset();
        for (const auto& [var, v] : saved_) ::setenv(var.c_str(), v.c_str(), 1);
        TempHome::TearDown();
    }

    // Seeds one catalogue row under volume "V". Pass no file_content to leave the file missing on
    // disk, as for gone.wav. The file name is whatever follows the last slash of rel.
    void add(const std::string& rel, std::optional<std::string> en, std::optional<std::string> file_content) {
        quarn_core::AssetFile a;
        a.id = {"V", rel};
        a.file_name = rel.substr(rel.rfind('/') + 1);
        a.ext = "wav";
        a.size_bytes = 10;
        a.description = std::move(en);
        a.abs_path = (lib_ / rel).string();
        ASSERT_TRUE(repo_->upsert_asset(a));
        if (file_content) write_file(lib_ / rel, *file_content);
    }

    // Sends the requests as JSON lines; answers by request id.
    std::map<int, Json> run(const std::vector<std::pair<std::string, std::string>>& calls) {
        // Each call becomes one line {"id":n,"cmd":...,"args":...} with ids from 1. The args text
        // is parsed and dumped again, so bad JSON in a test fails here, not in the program.
        std::string input;
        for (std::size_t i = 0; i < calls.size(); ++i)
            input += fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", i + 1, calls[i].first,
                                 Json::parse(calls[i].second).dump()) +
                     "\n";
        // One headless run handles every request in order, so later commands see the changes made
        // by earlier ones.
        auto r = run_program({"--headless"}, home_, input);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<int, Json> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            Json j = Json::parse(line);
            // Any output line without a numeric id fails the test. Stdout may carry only answers.
            if (j.contains("id") && j["id"].is_number()) answers[j["id"].get<int>()] = j;
            else ADD_FAILURE() << line;
        }
        return answers;
    }

    fs::path lib_;
    std::shared_ptr<quarn_core::SqliteRepository> repo_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DescProgram, DescriptionsAndRenamesOnRealFiles) {
    // Vendor rights text follows the real description in this file's bext chunk.
    add("Doors/slam.wav", std::nullopt, wav("Door slam, heavy. All rights reserved www.vendor.com"));
    add("Doors/same.wav", "Creak", wav("Creak"));
    add("Doors/plain.wav", std::nullopt, wav(std::nullopt));
    // notes.wav exists but is not a WAVE file, while gone.wav has no file at all.
    add("Doors/notes.wav", std::nullopt, "not a wave file");
    add("Doors/vendor.wav", std::nullopt, wav("© 2020 Vendor"));
    add("Doors/gone.wav", std::nullopt, std::nullopt);
    add("Doors/DoorKnock_01.wav", std::nullopt, wav(std::nullopt));
    add("Doors/tail.wav", "Gate squeak, 96kHz, 24 bit", wav(std::nullopt));
    // The file content "BELL" lets the test check that the renamed file is the same one.
    add("Doors/old name.wav", "Bell", std::string("BELL"));

    auto answers = run({
        {"restore_desc_from_file",
         R"({"keys":[["V","Doors/slam.wav"],["V","Doors/same.wav"],["V","Doors/plain.wav"],["V","Doors/notes.wav"],
             ["V","Doors/vendor.wav"],["V","Doors/gone.wav"],["V","nope.wav"]]})"},
        {"batch_rename_files", R"({"items":[["V","Doors/old name.wav","Bell 01.wav"],["V","Doors/slam.wav","a/b"]]})"},
        {"batch_extract_desc", R"({"keys":[["V","Doors/DoorKnock_01.wav"]],"mode":"key","overwrite":false})"},
        {"clean_desc_tails", R"({"dryRun":true,"volume":"V"})"},
        {"clean_desc_tails", R"({"dryRun":false,"volume":"V"})"},
    });
    ASSERT_EQ(answers.size(), 5u);

    // Seven keys are scanned, including "nope.wav", which has no row. The one listed item comes
    // back with the rights tail cut off.
    EXPECT_EQ(answers[1]["ok"], Json::parse(R"({"scanned":7,"restored":2,"no_meta":3,"unreadable":1,"items":[
        {"volume_uuid":"V","rel_path":"Doors/slam.wav","description":"Door slam, heavy.","description_zh":null}]})"));
    // A new name holding a slash is skipped with the program's message, under the key spelt
    // "vol:<volume>:<path>". The other rename goes through.
    EXPECT_EQ(answers[2]["ok"],
              Json::parse(R"({"renamed":1,"skipped":[["vol:V:Doors/slam.wav","文件名无效：a/b"]],"failed":[]})"));
    EXPECT_EQ(answers[3]["ok"]["wrote_en"], 1);
    // Mode "key" builds the description from the file name, so DoorKnock_01 gives "door knock".
    EXPECT_EQ(answers[3]["ok"]["items"][0]["description"], "door knock");
    const Json tails = Json::parse(R"({"scanned":5,"affected":1,"changed_en":1,"changed_zh":0,"emptied":0,
        "samples":[{"file_name":"tail.wav","before":"Gate squeak, 96kHz, 24 bit","after":"Gate squeak"}]})");
    // The dry run reports exactly what the real run then writes, so both answers share one
    // expected value.
    EXPECT_EQ(answers[4]["ok"], tails);
    EXPECT_EQ(answers[5]["ok"], tails);

    // The catalogue as the program left it.
    auto get = [&](const std::string& rel) { return repo_->get_asset({"V", rel}).value(); };
    EXPECT_EQ(get("Doors/slam.wav")->description, "Door slam, heavy.");
    EXPECT_EQ(get("Doors/tail.wav")->description, "Gate squeak");
    EXPECT_EQ(get("Doors/DoorKnock_01.wav")->description, "door knock");
    // The old key's row is gone. It now sits under the new key, with abs_path moved along with the
    // file.
    EXPECT_FALSE(get("Doors/old name.wav"));
    auto renamed = get("Doors/Bell 01.wav");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->abs_path, (lib_ / "Doors/Bell 01.wav").string());
    EXPECT_EQ(read_file(lib_ / "Doors/Bell 01.wav"), "BELL");
    EXPECT_FALSE(fs::exists(lib_ / "Doors/old name.wav"));
}

}  // namespace
}  // namespace corvane_test
