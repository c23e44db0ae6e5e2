// Work on many rows at two catalogue sizes, 20,000 and 1,000,000 rows on four volumes, made
// by SQL in one transaction (rows, both full-text tables, the indexes the program keeps):
//   - deleting a selection (delete_asset_keys) of 5,000 keys at 20k and 50,000 at 1M, once
//     as a block of the listing and once spread evenly over the whole catalogue, and at 1M
//     250,000 spread keys, as dense as the 20k case;
//   - select all of the unfiltered view (collect_view_keys' walk), every key, and its
//     repository pages alone with the time of the first, the last and the slowest page;
//   - the duplicate groups of the online volumes, all of them (one row in 20 has a twin on
//     each other volume) and the first 100.
// Beside the four volumes lies a small one, 200 rows in two folders that hold the same 100
// files, online alone while the others are not, as when one small disk is plugged in:
//   - select all of some online volumes: the small one alone, two of the four, the four
//     without the small one, all five;
//   - its duplicate groups, by volume and as the online scope;
//   - the health check of it, by volume and as the online scope, with the time of its two
//     duplicate counts alone (dup_counts_ms).
// At 1M, the program's first answer on a copy of the catalogue as an earlier build left it,
// without the query indexes (start to exit of `call get_version_info`, as process_start_bench
// times it, and in a headless session start to answer and start to exit), and the time the
// query indexes take to make.
// Deletes, select all and duplicate groups report real and CPU time per row handled (keys
// deleted, keys answered, group members answered). Printed at the end from the fastest
// repetition: the cost per row at 1M over the cost per row at 20k (aim at most 1.5x for the
// three), and for the small volume the time per call at 1M over the time at 20k.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "corvane_desktop/view_keys.hpp"
#include "quarn_core/query_indexes.hpp"

extern char** environ;

namespace {

namespace vk = corvane_desktop::view_keys;
using quarn_core::StableId;
using quarn_core::sqlite::Connection;

constexpr int kVolumes = 4;
constexpr int kSmall = 20000;
constexpr int kLarge = 1000000;

const quarn_core::OptionalList kOnline = std::vector<std::string>{"VOL-0", "VOL-1", "VOL-2", "VOL-3"};
constexpr const char* kSmallVolume = "VOL-S";
constexpr int kSmallRows = 200;

void must(const quarn_core::Status& s, const char* what) {
    if (s) return;
    std::fprintf(stderr, "%s: %s\n", what, s.error().display().c_str());
    std::abort();
}

quarn_core::Status batch_in_transaction(Connection& c, const std::string& sql) {
    auto tx = quarn_core::sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = c.execute_batch(sql); !r) return r;
    return tx->commit();
}

// Inserts the rows whose numbers i (0-based, row id i + 1) the query `ids` selects, made
// from i alone so that deleted rows can be put back exactly. Volume v holds the rows
// [v * per, (v + 1) * per), in path order as a scan stores them; row j of volumes 1 to 3 with
// j a multiple of 20 is a twin (name and size) of row j of volume 0.
quarn_core::Status fill(Connection& c, int rows, const std::string& ids) {
    const int per = rows / kVolumes;
    const std::string sql = fmt::format(
        "WITH src(i) AS ({0}),\n"
        " r AS (SELECT i, i / {1} AS v, i % {1} AS j FROM src),\n"
        " k AS (SELECT i, v, j, CASE WHEN v > 0 AND j % 20 = 0 THEN j ELSE i END AS k FROM r),\n"
        " n AS (SELECT i, v, j, k, printf('%s %07d.wav', CASE k % 4 WHEN 0 THEN 'Rain' WHEN 1 THEN 'Door' "
        "WHEN 2 THEN 'Wind' ELSE 'Metal' END, k) AS name FROM k),\n"
        " p AS (SELECT i, v, j, k, name, printf('Lib %02d/Take %04d/%s', j / 25000, (j / 200) % 125, name) AS rel "
        "FROM n)\n"
        "INSERT INTO assets (rowid, volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, duration_sec, "
        "sample_rate, channels, bit_depth, codec, description, abs_path)\n"
        "SELECT i + 1, 'VOL-' || v, rel, name, 'wav', 1000 + (k * 7919) % 1000000, 1700000000000 + i, 1.5, 48000, "
        "2, 24, 'pcm_s24le', printf('%s take %d, close and dry', substr(name, 1, 4), k), '/mnt/v' || v || '/' || rel "
        "FROM p;\n"
        "INSERT INTO assets_fts (rowid, file_name, description) SELECT rowid, file_name, description FROM assets "
        "WHERE rowid IN (SELECT i + 1 FROM ({0}));\n"
        "INSERT INTO assets_fts_zh (rowid, zh_name, zh_desc, zh_cat) SELECT rowid, file_name, '', '' FROM assets "
        "WHERE rowid IN (SELECT i + 1 FROM ({0}));",
        ids, per);
    return batch_in_transaction(c, sql);
}

// The small volume: file k of 100 in both folders "Field 0" and "Field 1", same name and
// size, so 100 duplicate groups of two. Its row ids follow the large volumes' rows.
quarn_core::Status add_small_volume(Connection& c) {
    const std::string sql = fmt::format(
        "WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM q WHERE i < {0} - 1)\n"
        "INSERT INTO assets (volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, duration_sec, "
        "sample_rate, channels, bit_depth, codec, description, abs_path)\n"
        "SELECT '{1}', printf('Field %d/Hit %05d.wav', i % 2, i / 2), printf('Hit %05d.wav', i / 2), 'wav', "
        "5000 + i / 2, 1700000000000, 0.5, 48000, 2, 24, 'pcm_s24le', 'hit', "
        "printf('/media/small/Field %d/Hit %05d.wav', i % 2, i / 2) FROM q;\n"
        "INSERT INTO assets_fts (rowid, file_name, description) SELECT rowid, file_name, description FROM assets "
        "WHERE volume_uuid = '{1}';\n"
        "INSERT INTO assets_fts_zh (rowid, zh_name, zh_desc, zh_cat) SELECT rowid, file_name, '', '' FROM assets "
        "WHERE volume_uuid = '{1}';",
        kSmallRows, kSmallVolume);
    return batch_in_transaction(c, sql);
}

struct Sized {
    corvane_bench::Catalogue cat;
    std::vector<StableId> listing;  // every key of the four large volumes in listing order
};

Sized& catalogue(int rows) {
    static std::map<int, Sized> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    Sized s{corvane_bench::Catalogue(rows == kLarge ? "scale-1m" : "scale-20k"), {}};
    must(s.cat.repo->with_connection([&](Connection& c) {
        return fill(c, rows,
                    fmt::format("WITH RECURSIVE q(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM q WHERE i < {}) "
                                "SELECT i FROM q",
                                rows - 1));
    }),
         "fill");
    must(s.cat.repo->with_connection(add_small_volume), "small volume");
    auto keys = vk::collect(*s.cat.repo, vk::ByListing{std::nullopt});
    if (!keys || keys->size() != static_cast<std::size_t>(rows + kSmallRows)) std::abort();
    // Deleted keys are put back by their row numbers, which only the large volumes' rows have.
    for (auto& [v, p] : *keys)
        if (v != kSmallVolume) s.listing.push_back({std::move(v), std::move(p)});
    return made.emplace(rows, std::move(s)).first->second;
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Times `op` (which answers the rows it handled) with manual timing, `undo` untimed after
// it; sets per-row real and CPU time in microseconds.
template <typename Op, typename Undo>
void per_row(benchmark::State& state, Op op, Undo undo) {
    double real = 0, cpu = 0, rows = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        const std::size_t n = op();
        const double c = thread_cpu_seconds() - c0;
        const double r = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(r);
        real += r;
        cpu += c;
        rows += static_cast<double>(n);
        undo();
    }
    state.counters["rows"] = rows / static_cast<double>(state.iterations());
    state.counters["us_per_row"] = rows > 0 ? real / rows * 1e6 : 0;
    state.counters["cpu_us_per_row"] = rows > 0 ? cpu / rows * 1e6 : 0;
}

// Args: rows, keys, spread (0: a block of the listing from its middle, 1: every n-th key).
void BM_DeleteKeys(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const auto keys_n = static_cast<std::size_t>(state.range(1));
    Sized& s = catalogue(rows);
    std::vector<StableId> keys;
    if (state.range(2)) {
        const std::size_t step = s.listing.size() / keys_n;
        for (std::size_t i = 0; keys.size() < keys_n; i += step) keys.push_back(s.listing[i]);
    } else {
        const auto from = s.listing.begin() + static_cast<std::ptrdiff_t>(s.listing.size() / 2);
        keys.assign(from, from + static_cast<std::ptrdiff_t>(keys_n));
    }
    auto& repo = *s.cat.repo;
    // The rows to put back, by number.
    must(repo.with_connection([&](Connection& c) -> quarn_core::Status {
        if (auto r = c.execute_batch("CREATE TEMP TABLE IF NOT EXISTS bench_keys (vu TEXT, rp TEXT);"
                                     "CREATE TEMP TABLE IF NOT EXISTS bench_gone (i INTEGER PRIMARY KEY);"
                                     "DELETE FROM bench_keys; DELETE FROM bench_gone;");
            !r)
            return r;
        auto tx = quarn_core::sqlite::Transaction::begin(c);
        if (!tx) return std::unexpected(tx.error());
        auto ins = c.prepare("INSERT INTO bench_keys VALUES (?1, ?2)");
        if (!ins) return std::unexpected(ins.error());
        for (const StableId& k : keys)
            if (auto r = ins->reset().bind(1, k.volume_uuid).bind(2, k.rel_path).execute(); !r)
                return std::unexpected(r.error());
        if (auto r = c.execute_batch("INSERT INTO bench_gone SELECT a.rowid - 1 FROM bench_keys k CROSS JOIN assets a "
                                     "ON a.volume_uuid = k.vu AND a.rel_path = k.rp;");
            !r)
            return r;
        return tx->commit();
    }),
         "keys");
    per_row(
        state,
        [&] {
            auto n = repo.delete_asset_keys(keys);
            if (!n || *n != keys.size()) state.SkipWithError("delete missed rows");
            return n ? static_cast<std::size_t>(*n) : 0;
        },
        [&] { must(repo.with_connection([&](Connection& c) { return fill(c, rows, "SELECT i FROM bench_gone"); }), "undo"); });
}

void BM_SelectAll(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    per_row(
        state,
        [&] {
            auto keys = vk::collect(repo, vk::ByListing{std::nullopt});
            if (!keys) state.SkipWithError("select all failed");
            return keys ? keys->size() : 0;
        },
        [] {});
}

// The repository's pages of select all alone, keys dropped: the first page's time, the
// slowest full page's and the last full page's.
void BM_SelectAllPages(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    std::vector<double> pages;
    per_row(
        state,
        [&] {
            pages.clear();
            std::size_t n = 0;
            std::optional<StableId> after;
            for (;;) {
                const auto t0 = std::chrono::steady_clock::now();
                auto keys = repo.list_asset_keys_after(std::nullopt, after, vk::kPageSize);
                if (!keys) state.SkipWithError("page failed");
                if (!keys || keys->empty()) break;
                n += keys->size();
                after = keys->back();
                if (keys->size() < vk::kPageSize) break;
                pages.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            return n;
        },
        [] {});
    if (pages.empty()) return;
    state.counters["first_page_ms"] = pages.front();
    state.counters["last_page_ms"] = pages.back();
    state.counters["slowest_page_ms"] = *std::max_element(pages.begin(), pages.end());
}

// The walk select all took before, by OFFSET through the listing; at 20k only.
void BM_SelectAllByOffset(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    per_row(
        state,
        [&] {
            auto keys = vk::collect_pages([&](std::uint32_t limit, std::uint32_t offset) {
                return repo.list_assets(std::nullopt, limit, offset, std::nullopt);
            });
            return keys ? keys->size() : 0;
        },
        [] {});
}

// Args: rows, group limit (0: all).
void BM_DuplicateGroups(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    const auto limit = state.range(1) ? static_cast<std::uint64_t>(state.range(1)) : UINT64_MAX;
    per_row(
        state,
        [&] {
            auto groups = repo.duplicate_groups(limit, std::nullopt, kOnline);
            if (!groups || groups->empty()) state.SkipWithError("no groups");
            std::size_t members = 0;
            if (groups)
                for (const auto& g : *groups) members += g.members.size();
            return members;
        },
        [] {});
}

// ---- The program's start on a catalogue of an earlier build

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A copy of the 1M catalogue in the data folder of a HOME of its own, for the program.
struct EarlierCatalogue {
    fs::path home;
    fs::path db;
    std::vector<std::string> env;
};

EarlierCatalogue& earlier_catalogue() {
    static std::optional<EarlierCatalogue> made;
    if (made) return *made;
    Sized& s = catalogue(kLarge);
    EarlierCatalogue e;
    e.home = s.cat.dir / "home";
    fs::create_directories(e.home / ".local/share/Corvane");
    e.db = e.home / ".local/share/Corvane/quarn.db";
    must(s.cat.repo->with_connection([&](Connection& c) -> quarn_core::Status {
        auto st = c.prepare("VACUUM INTO ?1");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, e.db.string()).execute(); !r) return std::unexpected(r.error());
        return {};
    }),
         "copy");
    for (char** v = environ; *v; ++v) {
        const std::string_view var(*v);
        const auto name = var.substr(0, var.find('='));
        if (name == "HOME" || name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
            name == "CORVANE_AUDIO_HOST")
            continue;
        e.env.emplace_back(var);
    }
    e.env.push_back("HOME=" + e.home.string());
    e.env.push_back("CORVANE_AUDIO_HOST=null");
    return *(made = std::move(e));
}

// Takes the query indexes out of the copy again, as the earlier build left it.
void drop_query_indexes(const EarlierCatalogue& e) {
    auto c = Connection::open(e.db);
    if (!c) std::abort();
    for (const auto& index : quarn_core::query_indexes::kAll)
        must(c->execute_batch("DROP INDEX IF EXISTS " + std::string(index.name)), "drop");
}

// Starts the program with `args`; its stdin and stdout on the given descriptors (-1: the null
// device), stderr on the null device.
pid_t start_program(const EarlierCatalogue& e, std::vector<std::string> args, int in_fd, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), CORVANE_DESKTOP_EXE);
    std::vector<std::string> env = e.env;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, CORVANE_DESKTOP_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool exited_with_0(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// `call get_version_info`, from its start to its end.
void BM_FirstCallWithoutQueryIndexes(benchmark::State& state) {
    const EarlierCatalogue& e = earlier_catalogue();
    for (auto _ : state) {
        drop_query_indexes(e);
        const auto t0 = Clock::now();
        const pid_t pid = start_program(e, {"call", "get_version_info"}, -1, -1);
        if (pid <= 0 || !exited_with_0(pid)) state.SkipWithError("the program failed");
        state.SetIterationTime(ms_since(t0) / 1000);
    }
}

// A headless session that asks get_version_info and then closes its input: the time to the
// answer, and to the end of the program.
void BM_FirstHeadlessAnswerWithoutQueryIndexes(benchmark::State& state) {
    const EarlierCatalogue& e = earlier_catalogue();
    double answer_ms = 0, exit_ms = 0;
    for (auto _ : state) {
        drop_query_indexes(e);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
        const auto t0 = Clock::now();
        const pid_t pid = start_program(e, {"--headless"}, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        const std::string request = "{\"id\":1,\"cmd\":\"get_version_info\",\"args\":{}}\n";
        bool answered =
            pid > 0 && ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
        std::string got;
        char chunk[4096];
        for (ssize_t n; answered && got.find('\n') == std::string::npos;) {
            if ((n = ::read(out[0], chunk, sizeof chunk)) <= 0) answered = false;
            else got.append(chunk, static_cast<std::size_t>(n));
        }
        const double answer = ms_since(t0);
        ::close(in[1]);
        const bool ended = pid > 0 && exited_with_0(pid);
        const double total = ms_since(t0);
        ::close(out[0]);
        if (!answered || got.find("\"ok\"") == std::string::npos || !ended) state.SkipWithError("the session failed");
        state.SetIterationTime(answer / 1000);
        answer_ms += answer;
        exit_ms += total;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["answer_ms"] = answer_ms / n;
    state.counters["exit_ms"] = exit_ms / n;
}

// The three query indexes made on the copy, as the build after start makes them.
void BM_MakeQueryIndexes(benchmark::State& state) {
    const EarlierCatalogue& e = earlier_catalogue();
    for (auto _ : state) {
        drop_query_indexes(e);
        const auto t0 = Clock::now();
        quarn_core::query_indexes::Build(e.db).run([&](std::string_view line) {
            if (line.find("not made") != std::string_view::npos) state.SkipWithError(std::string(line).c_str());
        });
        state.SetIterationTime(ms_since(t0) / 1000);
    }
}

// The writes a user makes beside the build that makes the query indexes on the 1M copy. Each
// names its command; the rows it works on are put back before every run.
constexpr const char* kWritesBeside[] = {
    "create_workspace_folder", "set_asset_description_zh", "batch_set_description", "clear_descriptions",
    "batch_rename_index",      "delete_volume_index",      "rename_library_dir",    "delete_assets_selected",
    "a scan's first batch",    "add_workspace_items",      "set_pref",
};
constexpr std::int64_t kAllWritesBeside = std::size(kWritesBeside);

quarn_core::AssetFile asset_at(std::string volume, std::string rel_path) {
    quarn_core::AssetFile a;
    a.file_name = rel_path.substr(rel_path.rfind('/') + 1);
    a.ext = "wav";
    a.id = {std::move(volume), std::move(rel_path)};
    return a;
}

void put_back_rows_written_beside(quarn_core::SqliteRepository& repo) {
    for (const char* path : {"beside/door.wav", "beside/wind.wav", "beside/old/a.wav"})
        must(repo.upsert_asset(asset_at("VOL-B", path)), "rows beside");
    must(repo.upsert_asset(asset_at("VOL-D", "x.wav")), "rows beside");
}

quarn_core::Status write_beside(quarn_core::SqliteRepository& repo, std::int64_t kind, int run) {
    const StableId door{"VOL-B", "beside/door.wav"}, wind{"VOL-B", "beside/wind.wav"};
    auto done = [](const auto& r) -> quarn_core::Status {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    switch (kind) {
        case 0: return done(repo.create_workspace_folder(fmt::format("beside {}", run), std::nullopt));
        case 1: return repo.set_description_zh(door, "门", false);
        case 2: return done(repo.batch_set_description({{door, "door"}}, true));
        case 3: return done(repo.clear_descriptions({door}));
        case 4: return done(repo.batch_rename_index({{wind, fmt::format("wind{}.wav", run)}}));
        case 5: return done(repo.delete_volume("VOL-D"));
        case 6: return done(repo.rename_dir_prefix("VOL-B", "beside/old", fmt::format("beside/old{}", run)));
        case 7: return done(repo.delete_asset_keys({door}));
        case 8: {
            std::vector<quarn_core::AssetFile> batch;
            for (int i = 0; i < 100; ++i)
                batch.push_back(asset_at("VOL-B", fmt::format("scan{}/{}.wav", run, i)));
            return repo.upsert_assets(batch);
        }
        case 9: {
            auto folder = repo.create_workspace_folder(fmt::format("marks {}", run), std::nullopt);
            if (!folder) return std::unexpected(folder.error());
            return repo.add_workspace_items(folder->id, {wind});
        }
        default: return repo.set_pref("beside", std::to_string(run));
    }
}

// One write while the query indexes are made beside it on the 1M copy: its time (write_ms)
// against the same write with no build (bare_ms), and the build's whole time (build_ms). Arg:
// the write (kWritesBeside), or kAllWritesBeside for each of them, 100 ms apart, in one build
// (write_ms is then the slowest).
void BM_WriteBesideTheQueryIndexBuild(benchmark::State& state) {
    const EarlierCatalogue& e = earlier_catalogue();
    const std::int64_t kind = state.range(0);
    std::vector<std::int64_t> kinds;
    if (kind == kAllWritesBeside)
        for (std::int64_t k = 0; k < kAllWritesBeside; ++k) kinds.push_back(k);
    else
        kinds.push_back(kind);
    double write_ms = 0, bare_ms = 0, build_ms = 0;
    int run = 0;
    for (auto _ : state) {
        drop_query_indexes(e);
        auto repo = quarn_core::SqliteRepository::open(e.db);
        if (!repo) std::abort();
        double slowest = 0, slowest_bare = 0;
        for (std::int64_t k : kinds) {
            put_back_rows_written_beside(**repo);
            const auto t0 = Clock::now();
            must(write_beside(**repo, k, ++run), kWritesBeside[k]);
            slowest_bare = std::max(slowest_bare, ms_since(t0));
            put_back_rows_written_beside(**repo);
        }
        std::atomic<bool> in_index{false};
        quarn_core::query_indexes::Build build(e.db);
        build.set_step_for_testing([&] { in_index.store(true); });
        const auto b0 = Clock::now();
        std::thread builder([&] { build.run({}); });
        while (!in_index.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (std::int64_t k : kinds) {
            const auto t0 = Clock::now();
            must(write_beside(**repo, k, ++run), kWritesBeside[k]);
            const double ms = ms_since(t0);
            slowest = std::max(slowest, ms);
            if (kinds.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        builder.join();
        build_ms += ms_since(b0);
        write_ms += slowest;
        bare_ms += slowest_bare;
        state.SetIterationTime(slowest / 1000);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["write_ms"] = write_ms / n;
    state.counters["bare_ms"] = bare_ms / n;
    state.counters["build_ms"] = build_ms / n;
    state.SetLabel(kind == kAllWritesBeside ? "all of them" : kWritesBeside[kind]);
}

// Select all of some online volumes. Args: rows, scope (0: the small volume alone, 1: two of
// the four large ones, 2: the four large ones, 3: all five).
void BM_SelectAllOnline(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    const std::vector<std::vector<std::string>> scopes{
        {kSmallVolume}, {"VOL-1", "VOL-2"}, *kOnline, {"VOL-0", "VOL-1", "VOL-2", "VOL-3", kSmallVolume}};
    const quarn_core::OptionalList online = scopes.at(static_cast<std::size_t>(state.range(1)));
    per_row(
        state,
        [&] {
            auto keys = vk::collect(repo, vk::ByListing{online});
            if (!keys || keys->empty()) state.SkipWithError("select all failed");
            return keys ? keys->size() : 0;
        },
        [] {});
}

// The small volume as the scope of a maintenance call: by volume (0) or as the online list (1).
struct SmallScope {
    std::optional<std::string> volume;
    quarn_core::OptionalList online;
};
SmallScope small_scope(std::int64_t by) {
    if (by == 0) return {kSmallVolume, std::nullopt};
    return {std::nullopt, std::vector<std::string>{kSmallVolume}};
}

// The small volume's duplicate groups, all of them. Args: rows, scope (as small_scope).
void BM_SmallVolumeDuplicateGroups(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    const SmallScope scope = small_scope(state.range(1));
    per_row(
        state,
        [&] {
            auto groups = repo.duplicate_groups(UINT64_MAX, scope.volume, scope.online);
            if (!groups || groups->size() != kSmallRows / 2) state.SkipWithError("not the small volume's groups");
            std::size_t members = 0;
            if (groups)
                for (const auto& g : *groups) members += g.members.size();
            return members;
        },
        [] {});
}

// Sums the run time of the statements whose text holds `marker`, from each one's first step
// to its end (SQLite's own profile counts whole milliseconds).
struct StatementTime {
    const char* marker;
    double ms = 0;
    std::chrono::steady_clock::time_point started{};
    static int on_trace(unsigned type, void* self, void* stmt, void*) {
        auto* t = static_cast<StatementTime*>(self);
        if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))).find(t->marker) == std::string_view::npos)
            return 0;
        const auto now = std::chrono::steady_clock::now();
        if (type == SQLITE_TRACE_STMT)
            t->started = now;
        else
            t->ms += std::chrono::duration<double, std::milli>(now - t->started).count();
        return 0;
    }
};

// The health check of the small volume, no files sampled; the duplicate counts' share as
// dup_counts_ms. Args: rows, scope (as small_scope).
void BM_SmallVolumeHealth(benchmark::State& state) {
    auto& repo = *catalogue(static_cast<int>(state.range(0))).cat.repo;
    const SmallScope scope = small_scope(state.range(1));
    StatementTime dup{"GROUP BY file_name, size_bytes"};
    repo.with_connection([&](Connection& c) {
        return sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementTime::on_trace, &dup);
    });
    per_row(
        state,
        [&] {
            auto h = repo.health_check(0, scope.volume, scope.online);
            if (!h || h->dup_groups != kSmallRows / 2 || h->dup_rows != kSmallRows)
                state.SkipWithError("not the small volume's counts");
            return h ? static_cast<std::size_t>(h->total_assets) : 0;
        },
        [] {});
    repo.with_connection([](Connection& c) { return sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
    state.counters["dup_counts_ms"] = dup.ms / static_cast<double>(state.iterations());
}

double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Keeps each run's per-row counters from its "min" aggregate.
struct PerRowReporter : benchmark::ConsoleReporter {
    std::map<std::string, std::pair<double, double>> per_row;  // name/args -> (real, cpu) us per row
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min" && !r.error_occurred)
                per_row[r.run_name.function_name + "/" + r.run_name.args] = {r.counters.at("us_per_row"),
                                                                              r.counters.at("cpu_us_per_row")};
        ConsoleReporter::ReportRuns(runs);
    }
    void ratio(const char* label, const std::string& large, const std::string& small) const {
        const auto l = per_row.find(large), s = per_row.find(small);
        if (l == per_row.end() || s == per_row.end() || s->second.first <= 0 || s->second.second <= 0) return;
        std::printf("%-44s 1M / 20k per row: real %.2fx (%.2f / %.2f us), cpu %.2fx (%.2f / %.2f us)\n", label,
                    l->second.first / s->second.first, l->second.first, s->second.first,
                    l->second.second / s->second.second, l->second.second, s->second.second);
    }
};

// Three repetitions of `iterations` each, the fastest counting. At 20k an operation takes
// milliseconds, so it runs more often there: a busy machine would otherwise decide the figure.
void add(const char* name, void (*fn)(benchmark::State&), std::vector<std::int64_t> args, int iterations) {
    benchmark::RegisterBenchmark(name, fn)
        ->Args(std::move(args))
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(iterations)
        ->Repetitions(3)
        ->ComputeStatistics("min", fastest)
        ->ReportAggregatesOnly();
}

// A start of the program or a build of indexes on 1M rows takes up to seconds: three runs,
// each one timed.
void add_seconds_long(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
    // The heap stays as a long-running program's does: freed memory is neither handed back to
    // the kernel nor taken from it afresh for each large block, which on a virtual machine
    // costs more than the work measured at 20k.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    add("BM_DeleteKeys", BM_DeleteKeys, {kSmall, 5000, 0}, 5);
    add("BM_DeleteKeys", BM_DeleteKeys, {kLarge, 50000, 0}, 2);
    add("BM_DeleteKeys", BM_DeleteKeys, {kSmall, 5000, 1}, 5);
    add("BM_DeleteKeys", BM_DeleteKeys, {kLarge, 50000, 1}, 2);
    // The spread keys at 1M as dense as in the 20k case (a quarter of the rows): the pages
    // every deleted row dirties, not the size of the catalogue, set the cost of spread keys.
    add("BM_DeleteKeys", BM_DeleteKeys, {kLarge, 250000, 1}, 1);
    add("BM_SelectAll", BM_SelectAll, {kSmall}, 50);
    add("BM_SelectAll", BM_SelectAll, {kLarge}, 2);
    add("BM_SelectAllPages", BM_SelectAllPages, {kSmall}, 50);
    add("BM_SelectAllPages", BM_SelectAllPages, {kLarge}, 2);
    add("BM_SelectAllByOffset", BM_SelectAllByOffset, {kSmall}, 5);
    add("BM_DuplicateGroups", BM_DuplicateGroups, {kSmall, 0}, 20);
    add("BM_DuplicateGroups", BM_DuplicateGroups, {kLarge, 0}, 2);
    add("BM_DuplicateGroups", BM_DuplicateGroups, {kSmall, 100}, 20);
    add("BM_DuplicateGroups", BM_DuplicateGroups, {kLarge, 100}, 2);
    add_seconds_long("BM_FirstCallWithoutQueryIndexes", BM_FirstCallWithoutQueryIndexes);
    add_seconds_long("BM_FirstHeadlessAnswerWithoutQueryIndexes", BM_FirstHeadlessAnswerWithoutQueryIndexes);
    add_seconds_long("BM_MakeQueryIndexes", BM_MakeQueryIndexes);
    for (std::int64_t kind = 0; kind <= kAllWritesBeside; ++kind)
        benchmark::RegisterBenchmark("BM_WriteBesideTheQueryIndexBuild", BM_WriteBesideTheQueryIndexBuild)
            ->Arg(kind)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    for (std::int64_t scope : {0, 1, 2, 3}) {
        // The small volume alone takes fractions of a millisecond, the other scopes seconds.
        add("BM_SelectAllOnline", BM_SelectAllOnline, {kSmall, scope}, scope == 0 ? 200 : 20);
        add("BM_SelectAllOnline", BM_SelectAllOnline, {kLarge, scope}, scope == 0 ? 20 : 2);
    }
    for (std::int64_t by : {0, 1}) {
        add("BM_SmallVolumeDuplicateGroups", BM_SmallVolumeDuplicateGroups, {kSmall, by}, 50);
        add("BM_SmallVolumeDuplicateGroups", BM_SmallVolumeDuplicateGroups, {kLarge, by}, 10);
        add("BM_SmallVolumeHealth", BM_SmallVolumeHealth, {kSmall, by}, 20);
        add("BM_SmallVolumeHealth", BM_SmallVolumeHealth, {kLarge, by}, 5);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PerRowReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.ratio("delete 50,000 / 5,000 keys, a block", "BM_DeleteKeys/1000000/50000/0", "BM_DeleteKeys/20000/5000/0");
    reporter.ratio("delete 50,000 / 5,000 keys, spread", "BM_DeleteKeys/1000000/50000/1", "BM_DeleteKeys/20000/5000/1");
    reporter.ratio("delete 250,000 / 5,000 keys, spread alike", "BM_DeleteKeys/1000000/250000/1",
                   "BM_DeleteKeys/20000/5000/1");
    reporter.ratio("select all", "BM_SelectAll/1000000", "BM_SelectAll/20000");
    reporter.ratio("select all, the repository's pages alone", "BM_SelectAllPages/1000000", "BM_SelectAllPages/20000");
    reporter.ratio("duplicate groups, all", "BM_DuplicateGroups/1000000/0", "BM_DuplicateGroups/20000/0");
    reporter.ratio("duplicate groups, first 100", "BM_DuplicateGroups/1000000/100", "BM_DuplicateGroups/20000/100");
    reporter.ratio("select all, the small volume online", "BM_SelectAllOnline/1000000/0", "BM_SelectAllOnline/20000/0");
    reporter.ratio("small volume's duplicate groups, by volume", "BM_SmallVolumeDuplicateGroups/1000000/0",
                   "BM_SmallVolumeDuplicateGroups/20000/0");
    reporter.ratio("small volume's duplicate groups, online", "BM_SmallVolumeDuplicateGroups/1000000/1",
                   "BM_SmallVolumeDuplicateGroups/20000/1");
    return 0;
}
