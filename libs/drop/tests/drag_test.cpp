/*
 * Drives start_file_drag against a fake DragSource in a temporary folder holding a.wav and b.wav.
 * One test checks that the resolved paths, the given image and the end callback reach the source.
 * Another checks that the built-in preview is a well-formed 1 x 1 PNG. The last checks that each
 * failure names its cause without ever calling the end callback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "quarn_drop/drag.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_drop::drag::DragError;
using quarn_drop::drag::DragSource;
using quarn_drop::drag::EndCallback;
using quarn_drop::drag::start_file_drag;

// Takes every drag and keeps what it was given; can be told to refuse.
class FakeSource final : public DragSource {
public:
    // Counts every call, a refused one included, and keeps copies of the files and the image,
    // since the image span does not outlive the call.
    std::expected<void, std::string> start(const std::vector<fs::path>& files, std::span<const std::uint8_t> image,
                                           EndCallback on_end) override {
        ++starts;
        if (refuse) return std::unexpected(*refuse);
        this->files = files;
        this->image.assign(image.begin(), image.end());
        this->on_end = std::move(on_end);
        return {};
    }
    int starts = 0;
    std::optional<std::string> refuse;
    std::vector<fs::path> files;
    std::vector<std::uint8_t> image;
    EndCallback on_end;
};

class DragStart : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-drag-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Made canonical so that the expected paths compare equal to what start_file_drag
        // resolves, even where /tmp itself is a link.
        dir_ = fs::canonical(tmpl);
        // One byte per file is enough for stat and canonical to find it.
        for (const char* name : {"a.wav", "b.wav"}) std::ofstream(dir_ / name) << "x";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DragStart, ResolvedFilesAndTheEndCallbackReachTheSource) {
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "b.wav", dir_ / "sub" / "link.wav");
    FakeSource source;
    std::optional<bool> ended;
    // One path runs through "sub/..", and the other is a link to b.wav; both must arrive as plain
    // paths to the real files.
    const std::vector<std::string> sent{(dir_ / "sub" / ".." / "a.wav").string(), (dir_ / "sub" / "link.wav").string()};
    auto r = start_file_drag(&source, sent, std::vector<std::uint8_t>{1, 2, 3}, [&](bool c) { ended = c; });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Links resolved and the path made plain: what the drag carries is the files themselves.
    EXPECT_EQ(source.files, (std::vector<fs::path>{dir_ / "a.wav", dir_ / "b.wav"}));
    EXPECT_EQ(source.image, (std::vector<std::uint8_t>{1, 2, 3}));
    // start_file_drag only passes the callback on; nothing calls it until the source does.
    EXPECT_FALSE(ended);
    source.on_end(true);
    EXPECT_EQ(ended, true);
}

TEST_F(DragStart, WithoutPreviewTheBuiltInTransparentPixelIsDragged) {
    FakeSource source;
    ASSERT_TRUE(start_file_drag(&source, {(dir_ / "a.wav").string()}, std::nullopt, [](bool) {}));
    const auto builtin = quarn_drop::drag::builtin_preview();
    ASSERT_EQ(source.image, std::vector<std::uint8_t>(builtin.begin(), builtin.end()));

    // Exactly a PNG signature, a 1 x 1 RGBA header, one data chunk and the end chunk.
    const std::string png(source.image.begin(), source.image.end());
    ASSERT_EQ(png.size(), 67u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::pair<std::string, std::string>> chunks;
    // Each PNG chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, so
    // the next chunk starts 12 + len bytes further on.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto len = static_cast<std::size_t>(static_cast<unsigned char>(png[at]) << 24 |
                                                  static_cast<unsigned char>(png[at + 1]) << 16 |
                                                  static_cast<unsigned char>(png[at + 2]) << 8 |
                                                  static_cast<unsigned char>(png[at + 3]));
        chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, len));
        at += 12 + len;
    }
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].first, "IHDR");
    // Width 1, height 1, depth 8, colour type 6 (RGBA), deflate, adaptive filter, no interlace.
    EXPECT_EQ(chunks[0].second, std::string("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13));
    EXPECT_EQ(chunks[1].first, "IDAT");
    EXPECT_EQ(chunks[2].first, "IEND");
    EXPECT_EQ(chunks[2].second, "");
}

TEST_F(DragStart, FailuresNameTheirCauseAndNeverCallTheEnd) {
    struct Case {
        const char* name;
        bool source;
        std::vector<std::string> paths;
        std::optional<std::string> refuse;
        DragError::Kind kind;
        std::string text;
    };
    const std::string gone = (dir_ / "gone.wav").string();
    const std::string a = (dir_ / "a.wav").string();
    // The third case puts a good file before the missing one, which shows that checking stops at
    // the missing file with nothing started.
    const std::vector<Case> cases{
        {"no drag source", false, {a}, {}, DragError::Kind::Unsupported, "当前平台不支持系统拖拽（仅 macOS）"},
        {"no files", true, {}, {}, DragError::Kind::NoFiles, "没有可拖拽的文件"},
        {"file gone before start", true, {a, gone}, {}, DragError::Kind::NotFound, "待拖拽文件不存在：" + gone},
        {"source refuses", true, {a}, "bad image", DragError::Kind::StartFailed, "启动系统拖拽失败：bad image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        source.refuse = c.refuse;
        bool called = false;
        // A null source stands for a platform without system drag.
        auto r = start_file_drag(c.source ? &source : nullptr, c.paths, std::nullopt, [&](bool) { called = true; });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().display(), c.text);
        // Only a refusal reaches the source, and only once; every earlier failure returns before
        // start is called.
        EXPECT_EQ(source.starts, c.refuse ? 1 : 0);
        EXPECT_FALSE(called);
    }
}

}  // namespace
