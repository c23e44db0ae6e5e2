// The sealed backup file: its layout, what opening refuses, and the key setting.
#include <gtest/gtest.h>

#include "corvane_desktop/wsfile.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

// DOC is the smallest backup document, used as the plain text that every sealing test round-trips.
constexpr std::string_view DOC = R"({"version":1,"folders":[],"items":[],"root_items":[]})";
// Opening gives this single message for a flipped byte, a cut tail, a wrong key and a missing key
// alike, so these tests cannot tell those failures apart by their text.
const std::string OPEN_FAILED = "无法解密：文件损坏，或不是 Corvane 的标记备份";
const std::string KEY_A(64, 'a');
// KEY_B differs from KEY_A only in its last character, and 'B' is still a hex digit, so it is a
// valid setting that names a different key: opening fails on the sealed data, not on the setting.
const std::string KEY_B = std::string(63, 'a') + "B";

TEST(Wsfile, SealedFilesCarryANewNonceEachTime) {
    auto one = wsfile::seal(DOC);
    auto two = wsfile::seal(DOC);
    ASSERT_TRUE(one && two);
    // Sealing adds 36 bytes: the 8-byte signature, 12 bytes at offset 8, and 16 at the end, with
    // the body from offset 20 (8 + 12 + 16 = 36).
    EXPECT_EQ(one->size(), DOC.size() + 36);
    EXPECT_EQ(one->substr(0, 8), std::string("XEVMARK\x01", 8));
    EXPECT_EQ(two->substr(0, 8), one->substr(0, 8));
    // Two seals of the same text differ at the 12 bytes from offset 8, at the body from 20, and
    // within the last 16 bytes, so nothing after the signature repeats.
    for (std::size_t at : {std::size_t{8}, std::size_t{20}, one->size() - 16})
        EXPECT_NE(one->substr(at, 12), two->substr(at, 12)) << "offset " << at;
    EXPECT_EQ(wsfile::open(*one), DOC);
    EXPECT_EQ(wsfile::open(*two), DOC);
}

// Anything lacking the exact 8-byte signature comes back unchanged: plain JSON, empty data, a
// 6-byte prefix of the signature, and the signature with its last byte 0x02 instead of 0x01.
TEST(Wsfile, DataWithoutTheSignatureIsTakenAsItStands) {
    for (std::string data : {std::string(DOC), std::string(), std::string("XEVMAR"), std::string("XEVMARK\x02", 8) +
                                                                                          std::string(40, 'x')})
        EXPECT_EQ(wsfile::open(data), data);
}

TEST(Wsfile, OpeningRefusesShortDamagedAndForeignFiles) {
    auto sealed = wsfile::seal(DOC);
    ASSERT_TRUE(sealed);
    // 35 bytes is one under the 36-byte minimum, so this gets the truncation message rather than
    // the general one.
    EXPECT_EQ(wsfile::open(sealed->substr(0, 35)).error(), "文件不完整（可能拷贝时被截断）");
    auto empty = wsfile::seal("");
    ASSERT_TRUE(empty);
    // An empty document seals to exactly the 36 bytes of overhead and opens back to the empty
    // string.
    EXPECT_EQ(empty->size(), 36u);
    EXPECT_EQ(wsfile::open(*empty), "");

    // Bytes 0 to 7 are the signature, and data without it is taken as it stands, so flipping
    // starts at offset 8; every later byte must make opening fail.
    for (std::size_t at = 8; at < sealed->size(); ++at) {
        std::string bad = *sealed;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        ASSERT_EQ(wsfile::open(bad).error(), OPEN_FAILED) << "offset " << at;
    }
    // Cuts run until exactly 36 bytes remain; all of them give the general message, because only
    // lengths under 36 count as incomplete.
    for (std::size_t cut = 1; sealed->size() - cut >= 36; ++cut)
        ASSERT_EQ(wsfile::open(sealed->substr(0, sealed->size() - cut)).error(), OPEN_FAILED) << "cut " << cut;

    // A file sealed under KEY_A opens only with KEY_A: KEY_B and the built-in key fail, and a file
    // sealed with the built-in key fails under KEY_A.
    auto under_a = wsfile::seal(DOC, Json(KEY_A));
    ASSERT_TRUE(under_a);
    EXPECT_EQ(wsfile::open(*under_a, Json(KEY_A)), DOC);
    EXPECT_EQ(wsfile::open(*under_a, Json(KEY_B)).error(), OPEN_FAILED);
    EXPECT_EQ(wsfile::open(*under_a).error(), OPEN_FAILED);
    EXPECT_EQ(wsfile::open(*sealed, Json(KEY_A)).error(), OPEN_FAILED);
}

TEST(Wsfile, AnUnusableKeySettingFailsBothWaysWithoutShowingIt) {
    auto sealed = wsfile::seal(DOC);
    ASSERT_TRUE(sealed);
    // Null stands for no setting.
    EXPECT_EQ(wsfile::open(*sealed, Json(nullptr)), DOC);
    // "c0ffee" plus 57 ones is 63 characters, one short of the 64 required.
    const std::string secret = "c0ffee" + std::string(57, '1');  // 63 digits
    // The setting fails with 63 digits, with 64 characters including a non-hex 'g', with 65
    // digits, empty, as a number, and as an array.
    for (const Json& bad : {Json(secret), Json(secret + "g"), Json(secret + "11"), Json(""), Json(42),
                            Json::array({KEY_A})}) {
        SCOPED_TRACE(bad.dump());
        auto s = wsfile::seal(DOC, wsfile::KeySetting(std::in_place, bad));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "初始化加密器失败：marks_backup_key 须为 64 位十六进制数字");
        auto o = wsfile::open(*sealed, wsfile::KeySetting(std::in_place, bad));
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), "初始化解密器失败：marks_backup_key 须为 64 位十六进制数字");
        // The message names the setting but must never echo its value.
        EXPECT_EQ(o.error().find("c0ffee"), std::string::npos);
    }
}

// A committed fixture sealed with the built-in key must still open to this exact document, so any
// change to that key fails here.
TEST(Wsfile, TheBuiltInKeyOpensTheCommittedFile) {
    EXPECT_EQ(wsfile::open(read_file(fs::path(CORVANE_FIXTURES_DIR) / "builtin_key.xevmark")),
              R"({"version":1,"folders":[{"name":"声音","parent":null,"sort_order":0}],"items":[{"folder":0,)"
              R"("volume_uuid":"V","rel_path":"a.wav","name":"a.wav"}],"root_items":[["V","r.wav"]]})");
}

}  // namespace
}  // namespace corvane_test
