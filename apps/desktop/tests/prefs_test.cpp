/*
 * Checks how the preferences file is read, written and guarded, driving prefs::load_prefs,
 * read_prefs, save_prefs and effective_models_dir against raw text placed with write_file and
 * inspected with read_file. read_prefs reports why a file cannot be used, while load_prefs turns
 * any such failure into a default Prefs. save_prefs writes a fixed pretty-printed shape through
 * atomic_file::write, keeps the backup key it found, moves an unreadable old file aside and
 * removes temporary copies left by cut saves. The last tests reach the atomic writer directly to
 * stop it before the rename and to fake the process identity.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_desktop/atomic_file.hpp"
#include "corvane_desktop/prefs.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;
using prefs::Prefs;

// Adds nothing to TempHome; as the defaults test shows, every test starts with no prefs file and
// no models folder.
class PrefsFile : public TempHome {};

// Any flaw in the text gives the all-default Prefs, not a partial one: trailing text, a second
// top-level value, a wrong type, a non-object root, empty text, or a known key given twice (even
// when one copy is null). Unknown keys are ignored even when repeated, and repeats inside their
// nested values do not count.
TEST_F(PrefsFile, ReadingAcceptsOnlyTheExactForm) {
    struct Case {
        std::string text;
        Prefs expected;
    };
    // What load_prefs answers for every text it refuses.
    const Prefs none;
    const Case cases[] = {
        {R"({"models_dir":"/m","output_device":"Out"})", {"/m", "Out"}},
        {"  \n{\"models_dir\": null}\n\t", none},
        {R"({"models_dir":"/m","extra":{"models_dir":1,"models_dir":2}})", {"/m", std::nullopt}},
        {R"({"extra":1,"extra":[true],"output_device":"o"})", {std::nullopt, "o"}},
        {R"({"models_dir":5,"output_device":"o"})", none},
        {R"({"models_dir":"/m"} x)", none},
        {R"({"models_dir":"/m"}{})", none},
        {R"({"output_device":"a","output_device":"b"})", none},
        {R"({"output_device":null,"output_device":"b"})", none},
        {"", none},
        {"[\"/m\",\"o\"]", none},
        {"\xEF\xBB\xBF{\"models_dir\":\"/m\"}", none},
        {"{\"models_dir\":\"\xFF\"}", none},
        // The backup key is kept as stored, whatever it holds; it is checked where it is used.
        {R"({"marks_backup_key":"k","output_device":"o"})", {std::nullopt, "o", Json("k")}},
        {R"({"marks_backup_key":[5]})", {std::nullopt, std::nullopt, Json::array({5})}},
        {R"({"marks_backup_key":null})", none},
        {R"({"marks_backup_key":"k","marks_backup_key":"k"})", none},
        // Nesting up to the bound is kept; one level past it, wherever it stands, makes the
        // whole file unreadable.
        {R"({"marks_backup_key":)" + nested_arrays(255) + "}",
         {std::nullopt, std::nullopt, Json::parse(nested_arrays(255))}},
        {R"({"output_device":"o","marks_backup_key":)" + nested_arrays(256) + "}", none},
        {R"({"output_device":"o","extra":)" + nested_arrays(256) + "}", none},
    };
    // Each case overwrites the same file, so nothing carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(prefs::prefs_path(), c.text);
        EXPECT_EQ(prefs::load_prefs(), c.expected);
    }
}

// Loading never creates anything: the fallback models folder is data_dir()/"models", yet neither
// it nor the prefs file exists afterwards.
TEST_F(PrefsFile, NoFileGivesTheDefaultsAndTheDefaultModelsFolder) {
    EXPECT_EQ(prefs::load_prefs(), Prefs{});
    EXPECT_EQ(prefs::effective_models_dir(), data_dir() / "models");
    EXPECT_FALSE(fs::exists(data_dir() / "models"));
    EXPECT_FALSE(fs::exists(prefs::prefs_path()));
}

// The shape is fixed: two-space indent, models_dir before output_device, null for an absent field,
// no trailing newline, and no backup key line when there is none.
TEST_F(PrefsFile, SavingWritesTheFixedShapeAndReadsBack) {
    ASSERT_TRUE(prefs::save_prefs(Prefs{}).has_value());
    EXPECT_EQ(read_file(prefs::prefs_path()), "{\n  \"models_dir\": null,\n  \"output_device\": null\n}");

    Prefs p{"/数据/模型", "扬声器 \"A\"\n"};
    ASSERT_TRUE(prefs::save_prefs(p).has_value());
    EXPECT_EQ(read_file(prefs::prefs_path()),
              "{\n  \"models_dir\": \"/数据/模型\",\n  \"output_device\": \"扬声器 \\\"A\\\"\\n\"\n}");
    EXPECT_EQ(prefs::load_prefs(), p);
    EXPECT_EQ(prefs::effective_models_dir(), fs::path("/数据/模型"));
}

// A save changes only the fields it is given: the backup key read from the file is written third,
// after the two fixed fields, and the file ends up readable and writable by its owner alone.
TEST_F(PrefsFile, OtherWritersKeepTheBackupKeyAndTheFileStaysPrivate) {
    const std::string key(64, 'f');
    write_file(prefs::prefs_path(), R"({"output_device":"Old","marks_backup_key":")" + key + "\"}");
    Prefs p = prefs::load_prefs();
    p.output_device = "New";
    ASSERT_TRUE(prefs::save_prefs(p).has_value());
    EXPECT_EQ(read_file(prefs::prefs_path()), "{\n  \"models_dir\": null,\n  \"output_device\": \"New\",\n  "
                                              "\"marks_backup_key\": \"" + key + "\"\n}");
    EXPECT_EQ(fs::status(prefs::prefs_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// An empty string counts as a stored value, so there is no fallback to data_dir()/"models"; the
// answer is an empty path.
TEST_F(PrefsFile, AnEmptyModelsFolderIsTakenAsStored) {
    ASSERT_TRUE(prefs::save_prefs(Prefs{"", std::nullopt}).has_value());
    EXPECT_EQ(prefs::effective_models_dir(), fs::path());
}

// Only the new content is checked here; what happens to the old text is covered by the test below.
TEST_F(PrefsFile, ABrokenFileIsReplacedByTheNextSave) {
    write_file(prefs::prefs_path(), "{broken");
    Prefs p = prefs::load_prefs();
    p.output_device = "Out";
    ASSERT_TRUE(prefs::save_prefs(p).has_value());
    EXPECT_EQ(read_file(prefs::prefs_path()), "{\n  \"models_dir\": null,\n  \"output_device\": \"Out\"\n}");
}

// The files beside prefs.json that a save kept aside, by name.
std::vector<fs::path> kept_aside(const fs::path& dir) {
    // Any file whose name begins with "prefs.json.bad-" counts, whatever follows the prefix.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("prefs.json.bad-")) out.push_back(e.path());
    // Sorted so that the result does not depend on the order the directory is listed in.
    std::sort(out.begin(), out.end());
    return out;
}

// For each damaged text, read_prefs names the problem, load_prefs gives the defaults, and the next
// save moves the old file to prefs.json.bad-<digits> with its text unchanged and its permissions
// narrowed to owner read and write. Only then is the new file written.
TEST_F(PrefsFile, AFileThatCannotBeReadIsKeptAsideByTheNextSave) {
    const std::string key(64, 'a');
    // Each flaw makes the whole file unreadable, the key in it included.
    const std::string damaged[] = {
        R"({"output_device":"Old","marks_backup_key":")" + key + R"(",})",
        R"({"output_device":5,"marks_backup_key":")" + key + R"("})",
        R"({"marks_backup_key":")" + key + R"(","marks_backup_key":"b"})",
        // Written back pretty-printed, a nesting this deep would have grown to megabytes.
        R"({"output_device":"Old","marks_backup_key":)" + nested_arrays(2'000) + "}",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        // A fresh data folder for each case, so kept_aside sees only this case's files.
        fs::remove_all(data_dir());
        write_file(prefs::prefs_path(), text);
        // Widened on purpose, so that the check on the kept copy's permissions proves the save
        // narrowed them.
        fs::permissions(prefs::prefs_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        ASSERT_EQ(prefs::read_prefs(), std::unexpected(std::string("内容不是有效的设置")));
        EXPECT_EQ(prefs::load_prefs(), Prefs{});

        Prefs p = prefs::load_prefs();
        p.output_device = "New";
        ASSERT_TRUE(prefs::save_prefs(p).has_value());
        EXPECT_EQ(prefs::read_prefs(), p);
        const auto aside = kept_aside(data_dir());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(aside[0].filename().string(), ::testing::MatchesRegex("prefs\\.json\\.bad-[0-9]+"));
        EXPECT_EQ(read_file(aside[0]), text);
        EXPECT_EQ(fs::status(aside[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        // A readable file is simply replaced; a second damage is kept beside the first.
        ASSERT_TRUE(prefs::save_prefs(p).has_value());
        // The file written just before is readable, so this save adds no new copy.
        EXPECT_EQ(kept_aside(data_dir()).size(), 1u);
        // A lone "{" is unreadable; the copy of it goes beside the first, and the first still
        // holds the case's text.
        write_file(prefs::prefs_path(), "{");
        ASSERT_TRUE(prefs::save_prefs(p).has_value());
        EXPECT_EQ(kept_aside(data_dir()).size(), 2u);
        EXPECT_EQ(read_file(kept_aside(data_dir())[0]), text);
    }
}

// The hook runs once the new content has been written and before the rename; returning false stops
// the write, which must then fail, leave the old file in place and remove its temporary copy, so
// only prefs.json remains.
TEST_F(PrefsFile, AWriteInterruptedBeforeTheRenameLeavesTheOldFile) {
    ASSERT_TRUE(prefs::save_prefs(Prefs{"/old", "Old"}).has_value());
    std::string before = read_file(prefs::prefs_path());

    // Shows that the hook actually ran, so its inner check was not skipped.
    bool reached = false;
    auto r = atomic_file::write(
        prefs::prefs_path(), atomic_file::Folder::own, *prefs::serialise_prefs(Prefs{"/new", "New"}), [&] {
            reached = true;
            // The new content is complete on disk beside the old file at this point.
            EXPECT_EQ(read_file(prefs::prefs_path()), before);
            return false;
        });
    EXPECT_TRUE(reached);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(read_file(prefs::prefs_path()), before);
    EXPECT_EQ(prefs::load_prefs(), (Prefs{"/old", "Old"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_dir())) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("prefs.json"));
}

// Saves cut between write and rename (the program killed there) an hour ago left their
// copies, each holding the backup key; the next save removes them.
TEST_F(PrefsFile, ASaveRemovesTheCopiesThatCutSavesLeft) {
    // Runs /bin/true and waits for it, giving a pid whose process has already ended, so the copies
    // named after it belong to no running save.
    const PipedChild ended = start_program("/bin/true", {}, {});
    ASSERT_GT(ended.pid, 0);
    for (int fd : {ended.in, ended.out, ended.err}) ::close(fd);
    wait_exit_status(ended.pid);
    for (int n : {0, 1, 2}) {
        // Copies follow the pattern prefs.json.tmp-<pid>-<n>; three of them are made, for n from 0
        // to 2.
        const std::string left = prefs::prefs_path().string() + fmt::format(".tmp-{}-{}", ended.pid, n);
        write_file(left, R"({"marks_backup_key":"k"})");
        // Dated an hour back, so they are older than the save that must remove them.
        fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    ASSERT_TRUE(prefs::save_prefs(Prefs{"/m", "Out"}).has_value());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_dir())) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("prefs.json"));
    EXPECT_EQ(prefs::load_prefs(), (Prefs{"/m", "Out"}));
}

// Run in a pid namespace (a sandboxed app) the program has the same pid every run, so the
// copy that a save cut in an earlier run left holds the name a save of this run takes first.
TEST_F(PrefsFile, ASaveGoesPastAndRemovesTheCopyThatAnEarlierRunUnderTheSamePidLeft) {
    namespace atomic = quarn_core::atomic_file;
    using namespace std::chrono;
    // The name a save running as pid 1 would take first.
    const fs::path left = data_dir() / "prefs.json.tmp-1-0";
    write_file(left, R"({"marks_backup_key":"k"})");
    fs::last_write_time(left, fs::file_time_type::clock::now() - hours(1));

    Harness h(data_dir());
    // The program is made to see itself as pid 1, started now, so the copy dated an hour back
    // belongs to an earlier run even though its name matches this run's first choice.
    atomic::set_own_process_for_testing(
        atomic::OwnProcess{1, duration_cast<seconds>(system_clock::now().time_since_epoch()).count()});
    auto answer = h.call("set_output_device", Json{{"name", "Y"}});
    // Reset before any assertion, so that a failed check cannot leave the faked identity in place
    // for later tests.
    atomic::set_own_process_for_testing(std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(prefs::load_prefs().output_device, "Y");
    // The save must step past the name that was taken and remove the old copy too.
    for (const auto& e : fs::directory_iterator(data_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("prefs.json.tmp-")) << e.path();
}

TEST_F(PrefsFile, ASaveThatCannotWriteAnswersTheSystemsText) {
    fs::create_directories(prefs::prefs_path());  // a folder where the file should be
    // The write cannot succeed because a folder stands at the file's path; the error text comes
    // from the system.
    auto r = prefs::save_prefs(Prefs{});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(prefs::load_prefs(), Prefs{});
    // read_prefs passes the system's text on; nothing is moved aside, because there is no readable
    // file to keep.
    EXPECT_EQ(prefs::read_prefs(), std::unexpected(std::string("Is a directory")));
    EXPECT_TRUE(kept_aside(data_dir()).empty());
}

}  // namespace
}  // namespace corvane_test
