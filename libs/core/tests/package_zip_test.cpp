// The package archive writer and reader, over archives made here with libzip, some of them
// crafted the way a hostile package would be.
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "quarn_core/package.hpp"
#include "quarn_core/package_zip.hpp"
#include "package_fixture.hpp"
#include "test_support.hpp"

namespace quarn_core::package {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::slurp;
using testing::spit;

// One entry for write_zip: its name goes into the archive byte for byte, and `encrypt` turns on
// AES-256 for that entry, with a password the reader is never given.
struct ZipEntry {
    std::string name;
    std::string data;
    bool encrypt = false;
};

// An archive of stored entries, names taken as they are.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    // Each entry is stored uncompressed, so its bytes lie in the file exactly as given and `patch`
    // can find and rewrite names and sizes.
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        // libzip reads the buffer only at zip_close, so every `e.data` must stay alive until then;
        // `entries` is held by the caller for the whole call, which keeps it so.
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        // ZIP_FL_ENC_RAW keeps the name exactly as given, so names like "../escaped" or
        // "..\\quarn.peaks" reach the reader unaltered.
        const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(idx, 0) << zip_strerror(za);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        if (e.encrypt) {
            ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0)
                << zip_strerror(za);
        }
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Replaces every occurrence of `from` in the file by `to` (same length): names and sizes in
// both the local headers and the central directory.
void patch(const fs::path& path, std::string_view from, std::string_view to) {
    // Same length only, so no offset or size elsewhere in the archive moves.
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = slurp(path);
    // The search goes on one byte past each hit, so every occurrence is replaced: the local
    // header's copy and the central directory's copy alike.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
        bytes.replace(at, from.size(), to);
    spit(path, bytes);
}

// Every path below `dir`, folders included, relative and sorted, so tests compare whole trees
// without depending on iteration order.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackageZip, WritesFlatDeflatedEntriesThatReadBack) {
    TempDir src, out;
    spit(src / "quarn.db", std::string(5000, 'd'));
    spit(src / "manifest.json", "{}");
    fs::create_directories(src / "sub");
    spit(src / "sub" / "inner", "x");
    // A link to a regular file, to check what the writer stores for it.
    fs::create_symlink(src / "manifest.json", src / "link");
    ASSERT_TRUE(zip_dir(src.path(), out / "p.zip"));

    int err = 0;
    zip_t* za = zip_open((out / "p.zip").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    std::vector<std::string> names;
    std::set<time_t> stamps;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
        names.push_back(st.name);
        stamps.insert(st.mtime);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        zip_uint8_t os = 0;
        zip_uint32_t attr = 0;
        ASSERT_EQ(zip_file_get_external_attributes(za, i, 0, &os, &attr), 0);
        EXPECT_EQ(os, ZIP_OPSYS_UNIX);
        // The upper 16 bits hold the Unix mode: a regular file with 0644 for every entry, the link
        // included.
        EXPECT_EQ(attr >> 16, 0100644u) << st.name;
    }
    zip_discard(za);
    std::sort(names.begin(), names.end());
    // A symbolic link counts by what it points to; folders are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"link", "manifest.json", "quarn.db"}));
    // Every entry carries the same modification time.
    EXPECT_EQ(stamps.size(), 1u);

    TempDir back;
    ASSERT_TRUE(unzip_dir(out / "p.zip", back.path()));
    // "link" is not one of the names the reader extracts, so only the two known files come back.
    EXPECT_EQ(listing(back.path()), (std::vector<std::string>{"manifest.json", "quarn.db"}));
    EXPECT_EQ(slurp(back / "quarn.db"), std::string(5000, 'd'));
}

TEST(PackageZip, FailedArchiveLeavesTheOldDestination) {
    TempDir src, out;
    spit(out / "p.zip", "old package");
    // Beyond 4 GiB without the large-file option; sparse, so it costs no disk.
    {
        std::ofstream big(src / "quarn.db", std::ios::binary);
        // Seeking to MAX_DATA_ENTRY_BYTES and writing one byte makes a file one byte over the
        // limit without filling it.
        big.seekp(static_cast<std::streamoff>(MAX_DATA_ENTRY_BYTES));
        big.put('x');
    }
    auto r = zip_dir(src.path(), out / "p.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Large file option has not been set");
    // The failed write never touched the destination: the new archive is only put in its place
    // once it is complete.
    EXPECT_EQ(slurp(out / "p.zip"), "old package");

    // An unreadable file stops the archive at the end; the old file is still whole.
    fs::remove(src / "quarn.db");
    spit(src / "quarn.db", "db");
    fs::permissions(src / "quarn.db", fs::perms::none);
    // Only when this process really cannot read the file; otherwise this half of the test is
    // skipped.
    if (::access((src / "quarn.db").c_str(), R_OK) != 0) {  // root reads everything
        EXPECT_FALSE(zip_dir(src.path(), out / "p.zip"));
        EXPECT_EQ(slurp(out / "p.zip"), "old package");
        // No half-written copy is left beside the destination either.
        EXPECT_EQ(listing(out.path()), (std::vector<std::string>{"p.zip"}));
    }
}

TEST(PackageZip, OnlyFlatKnownNamesAreExtracted) {
    TempDir tmp;
    const fs::path dest = tmp / "x" / "into";
    fs::create_directories(dest);
    // Names that climb out, are absolute, hold a folder, use a backslash, are dot names, or are
    // unknown; only "manifest.json" is both flat and known.
    write_zip(tmp / "p.zip", {{"../escaped", "a"},
                              {"/tmp/absolute-corvane", "b"},
                              {"sub/quarn.db", "c"},
                              {"..\\quarn.peaks", "d"},
                              {".", "e"},
                              {"..", "f"},
                              {"readme.txt", "g"},
                              {"manifest.json", "{}"}});
    // Refused names are skipped, not errors: the unzip still succeeds.
    ASSERT_TRUE(unzip_dir(tmp / "p.zip", dest));
    EXPECT_EQ(listing(dest), (std::vector<std::string>{"manifest.json"}));
    // The parent of `dest` holds nothing but `dest` itself, so "../escaped" went nowhere.
    EXPECT_EQ(listing(tmp / "x"), (std::vector<std::string>{"into", "into/manifest.json"}));
    EXPECT_FALSE(fs::exists("/tmp/absolute-corvane"));
}

TEST(PackageZip, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* error;
    };
    // One byte over the manifest limit; the expected error below gives 1048577 against a limit of
    // 1048576.
    const std::string big_manifest(MAX_MANIFEST_BYTES + 1, ' ');
    const std::vector<Case> cases = {
        {"17 entries",
         [](const fs::path& p) {
             std::vector<ZipEntry> e{{"manifest.json", "{}"}};
             // The manifest plus 16 others makes 17 entries, one over the limit in the error.
             for (int i = 0; i < 16; ++i) e.push_back({"f" + std::to_string(i), "x"});
             write_zip(p, e);
         },
         "资料包条目过多（17 个，最多 16 个）"},
        {"a known name twice",
         [](const fs::path& p) {
             // libzip refuses to add a name twice, so the second entry is written under a
             // different name of the same length and patched into a duplicate afterwards.
             write_zip(p, {{"manifest.json", "{}"}, {"manifest.jsox", "{}"}});
             patch(p, "manifest.jsox", "manifest.json");
         },
         "资料包里有重复的条目：manifest.json"},
        {"a large manifest",
         [&](const fs::path& p) { write_zip(p, {{"quarn.db", "x"}, {"manifest.json", big_manifest}}); },
         "条目 manifest.json 过大（1048577 字节，最多 1048576 字节）"},
        {"an encrypted entry",
         [](const fs::path& p) { write_zip(p, {{"manifest.json", "{}"}, {"quarn.db", "db", true}}); },
         "unsupported Zip archive: Password required to decrypt file"},
    };
    // Each case gets its own folder, which must still be empty after the refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directories(tmp / "into");
        c.make(tmp / "p.zip");
        auto r = unzip_dir(tmp / "p.zip", tmp / "into");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(fs::is_empty(tmp / "into"));
    }
}

TEST(PackageZip, AnEntryLongerThanDeclaredIsCutAndRefused) {
    TempDir tmp;
    fs::create_directories(tmp / "into");
    // Stored, so the declared sizes are plain numbers in the headers: 16 bytes declared as 4.
    write_zip(tmp / "p.zip", {{"quarn.db", "0123456789abcdef"}});
    patch(tmp / "p.zip", std::string("\x10\x00\x00\x00\x10\x00\x00\x00", 8), std::string("\x04\x00\x00\x00\x04\x00\x00\x00", 8));
    auto r = unzip_dir(tmp / "p.zip", tmp / "into");
    ASSERT_FALSE(r);
    // Whatever was written stops at the declared 4 bytes; the remaining 12 never reach the file.
    EXPECT_LE(fs::file_size(tmp / "into" / "quarn.db"), 4u);

    const fs::path not_zip = tmp / "not.zip";
    spit(not_zip, "plain text");
    // A file that is not an archive at all is refused too.
    EXPECT_FALSE(unzip_dir(not_zip, tmp / "into"));
}

}  // namespace
}  // namespace quarn_core::package
