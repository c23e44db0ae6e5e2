// The pure pieces of index maintenance: the empty-shell test, the folder index by name and
// size, the relink path rule, the back-fill modes and the texts derived from a path.
#include <fstream>

#include <gtest/gtest.h>

#include "quarn_core/maintenance.hpp"
#include "test_support.hpp"

namespace quarn_core::maintenance {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes the bytes in binary, first creating any missing parent folders so a test can name a
// nested path such as "sub/deeper/Wind.wav" directly; the unnamed stream is flushed and closed
// when the statement ends.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A zero-length file is not a shell, and a file of zero bytes only is one, whether it has 10 or
// 8192 of them. A nonzero byte within the first 101 bytes means real data. shell.wav still counts
// as a shell although "RIFF" follows its zeros, so the first read ends at or before byte 8192 and
// nothing after it is examined.
TEST(EmptyShell, FirstReadDecides) {
    TempDir dir;
    put(dir / "empty.wav", "");
    put(dir / "shell.wav", std::string(8192, '\0') + "RIFF");
    put(dir / "short-shell.wav", std::string(10, '\0'));
    put(dir / "data.wav", std::string(100, '\0') + "x");
    struct Case {
        const char* name;
        bool shell;
    } cases[] = {{"empty.wav", false}, {"shell.wav", true}, {"short-shell.wav", true}, {"data.wav", false}};
    for (const auto& c : cases) {
        // The result has two levels: the outer value says whether the file could be read at all,
        // and the inner bool is the verdict, so the outer one is asserted before it is
        // dereferenced.
        auto r = is_empty_shell(dir / c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.shell) << c.name;
    }
    // A path that does not exist gives no value at all rather than false, and so does a folder.
    EXPECT_FALSE(is_empty_shell(dir / "gone.wav"));
    EXPECT_FALSE(is_empty_shell(dir.path()));  // a folder cannot be read
}

// A key is the exact file name plus the byte size, compared case-sensitively, so "Rain.wav" and
// "rain.wav" are separate keys. When two files share a key, the one visited later replaces the
// earlier one. Every entry of the root is visited before "sub", so sub/Rain.wav wins over the
// root's copy.
TEST(NameIndex, KeysByNameAndSizeLastVisitedWins) {
    TempDir dir;
    put(dir / "Rain.wav", "12345");
    put(dir / "sub/Rain.wav", "12345");  // visited after every entry of the root
    put(dir / "sub/rain.wav", "12345");
    put(dir / "sub/deeper/Wind.wav", "1");
    fs::create_symlink(dir / "sub", dir / "link-to-sub");
    // The third argument is the list of folders to skip; it is empty here.
    const NameIndex index = build_name_index(dir.path(), kNameIndexBudget, {});
    EXPECT_EQ(index.at(NameKey{"Rain.wav", 5}), (dir / "sub/Rain.wav").string());
    EXPECT_EQ(index.at(NameKey{"rain.wav", 5}), (dir / "sub/rain.wav").string());
    EXPECT_EQ(index.at(NameKey{"Wind.wav", 1}), (dir / "sub/deeper/Wind.wav").string());
    EXPECT_FALSE(index.contains(NameKey{"Rain.wav", 6}));
    // A link is indexed under its own size and never walked.
    EXPECT_TRUE(index.contains(NameKey{"link-to-sub", static_cast<std::int64_t>((dir / "sub").string().size())}));
    // Four keys: Rain.wav/5, rain.wav/5, Wind.wav/1 and the link. Folders such as "sub" and
    // "deeper" get no key, and the root's Rain.wav was replaced rather than added.
    EXPECT_EQ(index.size(), 4u);
    // A root that does not exist gives an empty index, not an error.
    EXPECT_TRUE(build_name_index(dir / "missing", kNameIndexBudget, {}).empty());
}

// The budget counts every entry looked at, folders included. The root holds a.wav, b.wav and d,
// which uses three, so x.wav inside d is the fourth. A budget of 3 stops before it, 4 reaches it,
// and 0 examines nothing at all.
TEST(NameIndex, BudgetCountsEveryExaminedEntry) {
    TempDir dir;
    put(dir / "a.wav", "1");
    put(dir / "b.wav", "1");
    put(dir / "d/x.wav", "1");  // the fourth entry: root's three come first
    EXPECT_FALSE(build_name_index(dir.path(), 3, {}).contains(NameKey{"x.wav", 1}));
    EXPECT_TRUE(build_name_index(dir.path(), 4, {}).contains(NameKey{"x.wav", 1}));
    EXPECT_TRUE(build_name_index(dir.path(), 0, {}).empty());
}

TEST(NameIndex, SkippedFoldersAreNotEntered) {
    TempDir dir;
    put(dir / "proc/x.wav", "1");
    put(dir / "real/y.wav", "1");
    // Skipped folders are given as full path strings. A listed folder is never entered, so its
    // files are absent while its siblings are walked as usual.
    const NameIndex index = build_name_index(dir.path(), kNameIndexBudget, {(dir / "proc").string()});
    EXPECT_FALSE(index.contains(NameKey{"x.wav", 1}));
    EXPECT_TRUE(index.contains(NameKey{"y.wav", 1}));
    // The kernel's own file systems are what a walk from "/" leaves alone.
    const auto pseudo = pseudo_mount_points();
    EXPECT_NE(std::find(pseudo.begin(), pseudo.end(), "/proc"), pseudo.end());
    EXPECT_EQ(std::find(pseudo.begin(), pseudo.end(), "/"), pseudo.end());
}

// The comparison works component by component. Trailing and doubled slashes are ignored, and the
// relative part is returned without them. The mount point itself gives no result, nor does any
// path with a "." or ".." component, a relative path, or a sibling that merely shares the mount's
// leading characters.
TEST(RelinkPath, StrictlyBelowTheMountPointComponentWise) {
    struct Case {
        const char* mount;
        const char* path;
        std::optional<std::string> rel;
    } cases[] = {
        {"/m/Sfx", "/m/Sfx/a/b.wav", "a/b.wav"},
        {"/m/Sfx/", "/m/Sfx//a/b.wav/", "a/b.wav"},
        {"/", "/x.wav", "x.wav"},
        {"/m/Sfx", "/m/Sfx2/x.wav", std::nullopt},  // a sibling whose name begins alike
        {"/m/Sfx", "/m/Sfx", std::nullopt},
        {"/m/Sfx", "/m/Sfx/", std::nullopt},
        {"/m/Sfx", "/m/Sfx/../Other/x.wav", std::nullopt},
        {"/m/Sfx", "/m/Sfx/./x.wav", std::nullopt},
        {"/m/Sfx", "/other/x.wav", std::nullopt},
        {"/m/Sfx", "m/Sfx/x.wav", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rel_below_mount(c.mount, c.path), c.rel) << c.mount << " " << c.path;
}

// Surrounding whitespace is trimmed, including tabs and the ideographic space U+3000, and ASCII
// letters are case-folded. Empty text and "auto" both mean Both, and "filename_key" is another
// spelling of Key. Any other unknown text, such as "file_name" or "filename-key", also yields Both
// instead of an error.
TEST(BackfillMode, ParsedTrimmedAndAsciiCaseFolded) {
    struct Case {
        const char* text;
        BackfillMode mode;
    } cases[] = {
        {"", BackfillMode::Both},          {"auto", BackfillMode::Both},
        {"BoTh", BackfillMode::Both},      {" embedded ", BackfillMode::Embedded},
        {"EMBEDDED", BackfillMode::Embedded}, {"\u3000filename\t", BackfillMode::Filename},
        {"KEY", BackfillMode::Key},        {"filename_key", BackfillMode::Key},
        {"file_name", BackfillMode::Both}, {"filename-key", BackfillMode::Both},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_backfill_mode(c.text), c.mode) << c.text;
}

// The first member is a readable title taken from the file's stem, split at case and letter-digit
// boundaries ("HeavyRain01" becomes "Heavy Rain 01"). The second member is the name of the parent
// folder. A blank folder name is dropped, while any other folder name is kept exactly, spaces and
// all. A stem of only underscores gives no title, "/Lib/.." gives no title with folder "Lib", and
// a bare relative name has no folder.
TEST(DerivedMeta, FromNameAndParentFolder) {
    struct Case {
        const char* path;
        DerivedMeta meta;
    } cases[] = {
        {"/Volumes/Lib/Rain/HeavyRain01.wav", {"Heavy Rain 01", "Rain"}},
        {"/x.wav", {"x", std::nullopt}},  // the root has no name
        {"/Lib/   /Door.wav", {"Door", std::nullopt}},
        {"/Lib/ Rain /___.wav", {std::nullopt, " Rain "}},
        {"/Lib/..", {std::nullopt, "Lib"}},
        {"x.wav", {"x", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_meta_from_path(c.path), c.meta) << c.path;
}

// The first member is now lower-case known words: "heavy" and "rain" from "HeavyRain01", then
// "rain" again from the folder "Rain". Repeats are kept and digits are dropped. "Volumes" and
// "Lib" add nothing, and the second member is still the parent folder.
TEST(DerivedMeta, KeyWordsOfNameThenFolders) {
    const DerivedMeta m = derive_meta_from_path_key("/Volumes/Lib/Rain/HeavyRain01.wav");
    EXPECT_EQ(m.second, "Rain");
    ASSERT_TRUE(m.first);
    EXPECT_EQ(*m.first, "heavy rain rain");
    // Neither the name nor the folders hold a known word.
    EXPECT_EQ(derive_meta_from_path_key("/Qzx/Zzq01.wav"), (DerivedMeta{std::nullopt, "Qzx"}));
}

// The dumps fix each record's key names and their order exactly. Counts left at their defaults are
// written as 0, and an empty optional as null.
TEST(MaintenanceRecords, JsonKeysInContractOrder) {
    IndexHealth h;
    h.total_assets = 3;
    // The fields are positional, in the order the JSON shows: uuid, label, mount_point, online,
    // assets, meta_missing.
    h.volumes.push_back(VolumeHealth{"fallback:Field Recs", "Field Recs", std::nullopt, false, 3, 1});
    h.checked_ms = 7;
    EXPECT_EQ(nlohmann::ordered_json(h).dump(),
              R"({"total_assets":3,"offline_assets":0,"fts_orphans":0,"dup_path_groups":0,"dup_path_rows":0,)"
              R"("meta_missing":0,"dup_groups":0,"dup_rows":0,"offline_volumes":0,"sample_total":0,)"
              R"("sample_missing":0,"sample_empty_shell":0,"volumes":[{"uuid":"fallback:Field Recs",)"
              R"("label":"Field Recs","mount_point":null,"online":false,"assets":3,"meta_missing":1}],)"
              R"("checked_ms":7})");
    EXPECT_EQ(nlohmann::ordered_json(MissingRow{"V", "a.wav", "/m/a.wav", "a.wav", 4, "/n/a.wav", true, false}).dump(),
              R"({"volume_uuid":"V","rel_path":"a.wav","abs_path":"/m/a.wav","file_name":"a.wav","size_bytes":4,)"
              R"("candidate":"/n/a.wav","volume_online":true,"is_empty_shell":false})");
    EXPECT_EQ(nlohmann::ordered_json(RelinkHit{"V", "a.wav", "a.wav", "/m/a.wav", "/n/a.wav"}).dump(),
              R"({"volume_uuid":"V","rel_path":"a.wav","file_name":"a.wav","old_abs_path":"/m/a.wav",)"
              R"("new_abs_path":"/n/a.wav"})");
    // An empty abs_path is written as "", while a missing duration becomes null.
    DupGroup g{"a.wav", 4, 4, {DupMember{"V", "a.wav", "", "a.wav", 4, std::nullopt, "Door"}}};
    EXPECT_EQ(nlohmann::ordered_json(g).dump(),
              R"({"file_name":"a.wav","size_bytes":4,"reclaim_bytes":4,"members":[{"volume_uuid":"V",)"
              R"("rel_path":"a.wav","abs_path":"","file_name":"a.wav","size_bytes":4,"duration_sec":null,)"
              R"("description":"Door"}]})");
    EXPECT_EQ(nlohmann::ordered_json(BackfillReport{1, 2, 3, 4, 5, 6}).dump(),
              R"({"scanned":1,"filled":2,"from_filename":3,"no_meta":4,"failed":5,"remaining":6})");
    // A negative last_rowid is carried through unchanged.
    EXPECT_EQ(nlohmann::ordered_json(ExtraMetaReport{1, 2, 3, 4, -5, true}).dump(),
              R"({"scanned":1,"wrote_keywords":2,"wrote_category":3,"unreadable":4,"last_rowid":-5,"done":true})");
}

// Only the exact prefix "fallback:", colon included, is removed. Without the colon, or for any
// other id, the text comes back unchanged.
TEST(VolumeLabel, FallbackPrefixRemoved) {
    EXPECT_EQ(volume_label("fallback:Field Recs"), "Field Recs");
    EXPECT_EQ(volume_label("fallbackField"), "fallbackField");
    EXPECT_EQ(volume_label("5A1E-22F0"), "5A1E-22F0");
}

}  // namespace
}  // namespace quarn_core::maintenance
