// Translation through the real program's headless front door, one request at a time, on a
// catalogue seeded in a temporary HOME: the dictionary job with its events and records, and
// the model file's status and adoption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headless_session.hpp"
#include "translate_fixtures.hpp"
#include "quarn_core/translate.hpp"

namespace corvane_test {
namespace {

class TranslateProgram : public TempHome {};

// Five rows are seeded. mine.wav is locked with its own text, filled.wav already has Chinese text,
// and 2.wav has no English description.
TEST_F(TranslateProgram, DictionaryJobAndModelFile) {
    {
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        auto row = [](std::string rel, std::optional<std::string> en, std::optional<std::string> zh = {}) {
            return test_asset("A", std::move(rel), std::move(en), std::move(zh));
        };
        ASSERT_TRUE(repo->upsert_assets({row("boom.wav", "Explosion"), row("shot.wav", "Gun shot"),
                                         row("mine.wav", "Explosion", "我的译文"), row("2.wav", std::nullopt),
                                         row("filled.wav", "Dog", "狗狗")}));
        // The lock is set directly with SQL after the upsert.
        repo->with_connection([](quarn_core::sqlite::Connection& c) {
            return c.execute_batch("UPDATE assets SET desc_locked = 1 WHERE rel_path = 'mine.wav'");
        });
    }
    HeadlessSession program(home_);

    // Blank mode takes only the three rows without Chinese text: boom, shot and 2.wav. The locked
    // row already has text, so skippedLocked stays 0. Two rows get a dictionary translation and
    // 2.wav counts under noDict.
    EXPECT_EQ(program.ok("translate_start", {{"mode", "blank"}, {"engine", "dict"}, {"volume", "A"}}), Json(nullptr));
    ASSERT_TRUE(program.wait_event("translate-done"));
    auto events = program.events("translate-");
    // Three events arrive: the opening record, the final record, and translate-done carrying that
    // same final record. translate_progress afterwards returns the same record.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["payload"].dump(),
              R"({"total":3,"scanned":0,"translated":0,"skippedLocked":0,"noSource":0,"noDict":0,"done":false,)"
              R"("aborted":false,"mode":"blank","engine":"dict"})");
    const std::string final_record =
        R"({"total":3,"scanned":3,"translated":2,"skippedLocked":0,"noSource":0,"noDict":1,"done":true,)"
        R"("aborted":false,"mode":"blank","engine":"dict"})";
    EXPECT_EQ(events[1]["payload"].dump(), final_record);
    EXPECT_EQ(events[2]["event"], "translate-done");
    EXPECT_EQ(events[2]["payload"].dump(), final_record);
    EXPECT_EQ(program.ok("translate_progress").dump(), final_record);

    // The Chinese full-text rows were written with the descriptions.
    Json hits = program.ok("search_assets", {{"query", "枪声"}, {"limit", 10}, {"offset", 0}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"]["relPath"], "shot.wav");
    EXPECT_EQ(hits[0]["descriptionZh"], "枪声");
    std::map<std::string, Json> zh;
    for (const auto& a : program.ok("list_assets", {{"volume", "A"}, {"limit", 10}, {"offset", 0}}))
        zh[a["id"]["relPath"]] = a["descriptionZh"];
    EXPECT_EQ(zh["boom.wav"], *quarn_core::translate::en_to_zh_dict("Explosion"));
    EXPECT_EQ(zh["mine.wav"], "我的译文");  // locked
    EXPECT_EQ(zh["filled.wav"], "狗狗");    // not blank
    EXPECT_EQ(zh["2.wav"], nullptr);        // "2" is no translation
    // Four rows now have Chinese text (boom, shot, mine and filled). mine.wav is the one locked
    // row, and 2.wav is the one untranslatable row.
    EXPECT_EQ(program.ok("translate_stats", {{"volume", "A"}}).dump(),
              R"({"total":5,"translated":4,"untranslated":0,"locked":1,"untranslatable":1,"translatedReal":4})");

    // The model file: judged by its size alone.
    const fs::path models = data_dir() / "models";
    fs::create_directories(models);
    const fs::path model = models / te::MODEL_FILE_NAME;
    // This is the same size boundary as the unit test, reached through the program's own data
    // folder.
    write_file(model, "");
    fs::resize_file(model, 999'999'999);
    EXPECT_EQ(program.ok("translation_model_status")["status"], Json({{"error", "模型文件不完整，请重新下载"}}));
    fs::resize_file(model, 1'000'000'000);
    EXPECT_EQ(program.ok("translation_model_status")["status"], "ready");

    // A complete partial download is adopted without a request.
    EXPECT_EQ(program.ok("delete_translation_model"), Json(nullptr));
    write_file(models / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", "");
    fs::resize_file(models / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", te::MODEL_SIZE);
    EXPECT_EQ(program.ok("download_translation_model"), Json(nullptr));
    ASSERT_TRUE(program.wait_event("model-download-done"));
    Json status = program.ok("translation_model_status");
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["sizeBytes"], te::MODEL_SIZE);
    EXPECT_EQ(status["partialBytes"], 0);
    EXPECT_EQ(program.ok("translation_model_download_progress")["done"], true);

    EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace corvane_test
