// A temporary HOME with the real dispatcher, made-up disks mounted inside it and helpers to
// fill folders with sound files and read the catalogue back.
#pragma once

#include <algorithm>
#include <map>

#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/peaks.hpp"
#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {

class ScanFixture : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        harness_.emplace(data_dir());
        mounts_->mount("/");
        disk_ = home_ / "media/One";
        mounts_->mount(disk_.string(), "UUID-ONE", "Disk One");
    }

    quarn_core::SqliteRepository& repo() { return *harness_->repo(); }

    // `n` small WAV files named prefix0.wav, prefix1.wav, ... in `folder`.
    void sounds(const fs::path& folder, int n, const std::string& prefix = "s") {
        for (int i = 0; i < n; ++i) put_file(folder / (prefix + std::to_string(i) + ".wav"), wav_bytes());
    }
    std::vector<std::string> keys(const std::string& volume) {
        std::vector<std::string> out;
        const auto rows = repo().list_assets(volume, 1000000, 0, std::nullopt);
        for (const auto& a : *rows) out.push_back(a.id.rel_path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> volume_ids() {
        std::vector<std::string> out;
        const auto rows = repo().list_volumes();
        for (const auto& v : *rows) out.push_back(v.uuid);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::map<std::string, std::uint64_t> import_roots(const std::string& volume) {
        std::map<std::string, std::uint64_t> out;
        const auto rows = repo().list_import_roots(std::vector<std::string>{volume});
        for (const auto& r : *rows) out[r.dir] = r.assets;
        return out;
    }
    // The stored absolute path of a row; nothing when no row has the key.
    std::optional<std::string> abs_path_of(const std::string& volume, const std::string& rel) {
        auto row = repo().get_asset({volume, rel});
        if (!row || !*row) return std::nullopt;
        return (*row)->abs_path;
    }
    // The peak cache, for the commands that open a catalogued file by its key.
    void open_peaks() {
        auto store = quarn_core::PeakStore::open(data_dir() / "quarn.peaks");
        ASSERT_TRUE(store) << store.error().display();
        harness_->state().peaks = *store;
    }
    Json call_ok(const std::string& name, const Json& args = Json::object()) {
        auto r = harness_->call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r.value_or(Json());
    }
    // Polls scan_progress as the front end does until the session is done.
    Json wait_scan_done() {
        for (int i = 0; i < 3000; ++i) {
            Json p = call_ok("scan_progress");
            if (p["done"].get<bool>()) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the scan did not end";
        return Json();
    }

    std::shared_ptr<corvane_platform::mounts::FakeMountSystem> mounts_ =
        std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    corvane_platform::mounts::ScopedMountSystem scoped_{mounts_};
    std::optional<Harness> harness_;
    fs::path disk_;
};

}  // namespace corvane_test
