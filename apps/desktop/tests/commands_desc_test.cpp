// The description and rename commands through the dispatcher, with a real catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::Answer;

class DescCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        h_.emplace(data_dir());
    }
    void TearDown() override {
        h_.reset();
        TempHome::TearDown();
    }

    quarn_core::AssetFile asset(std::string volume, std::string rel, std::optional<std::string> en = {},
                                std::optional<std::string> zh = {}) {
        quarn_core::AssetFile a;
        a.id = {std::move(volume), std::move(rel)};
        a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
        a.ext = "wav";
        a.size_bytes = 10;
        a.description = std::move(en);
        a.description_zh = std::move(zh);
        a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
        return a;
    }
    void add(std::vector<quarn_core::AssetFile> assets) { ASSERT_TRUE(h_->repo()->upsert_assets(assets)); }
    std::optional<std::string> en(const std::string& volume, const std::string& rel) {
        return h_->repo()->get_asset({volume, rel}).value().value().description;
    }
    std::optional<std::string> zh(const std::string& volume, const std::string& rel) {
        return h_->repo()->get_asset({volume, rel}).value().value().description_zh;
    }
    Json ok(const std::string& name, std::string_view payload) {
        Answer a = h_->call_json(name, payload);
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }

    std::optional<Harness> h_;
};

TEST_F(DescCommands, BatchSetDescriptionWritesAndCounts) {
    add({asset("V", "a.wav"), asset("V", "b.wav", "kept")});
    EXPECT_EQ(ok("batch_set_description",
                 R"({"items":[["V","a.wav"," Door slam "],["V","b.wav","new"],["V","gone.wav","x"],["V","a.wav","  "]],
                     "overwrite":false})"),
              Json(1));
    EXPECT_EQ(en("V", "a.wav"), "Door slam");
    EXPECT_EQ(en("V", "b.wav"), "kept");
    EXPECT_EQ(ok("batch_set_description", R"({"items":[["V","b.wav","new"]],"overwrite":true})"), Json(1));
    EXPECT_EQ(en("V", "b.wav"), "new");
    EXPECT_EQ(ok("batch_set_description", R"({"items":[],"overwrite":true})"), Json(0));

    // An item that is not three strings, or no flag, stops the command before it runs.
    EXPECT_FALSE(h_->call_json("batch_set_description", R"({"items":[["V","a.wav"]],"overwrite":true})"));
    EXPECT_FALSE(h_->call_json("batch_set_description", R"({"items":[["V","a.wav","x"]]})"));
    EXPECT_EQ(en("V", "a.wav"), "Door slam");
}

}  // namespace
}  // namespace corvane_test
