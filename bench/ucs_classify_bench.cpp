// ucs::classify over 100,000 generated library paths, as the scanner calls it at import
// (no description vote) and as the back-fill calls it (with the vote). Reports files/s.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quarn_core/ucs.hpp"
#include "quarn_core/ucs_table.hpp"

namespace {

using namespace quarn_core;

// One generated file's inputs to classify; vendor is passed only when has_vendor is set.
struct Sample {
    std::string file_name;
    std::string rel_path;
    std::string vendor;
    std::string description;
    bool has_vendor = false;
};

// A fixed-seed generator so every run classifies the same files.
struct Lcg {
    // The state wraps modulo 2^64, and the result takes the high bits modulo n, so n must be above
    // zero. The fixed seed and the fixed order of calls make every run produce the same samples.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::size_t operator()(std::size_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>((s >> 33) % n);
    }
};

// N is taken from the array's own size, so each word list can grow without a separate count.
template <std::size_t N>
std::string_view pick(Lcg& r, const std::string_view (&a)[N]) {
    return a[r(N)];
}

std::vector<Sample> make_samples(std::size_t n) {
    const std::string_view vendors[] = {"Boom Library", "Sonniss", "Pro Sound Effects", "BBC", "Soundmorph",
                                        "Tonsturm", "Hiss and a Roar", "A Sound Effect", "Field Kit"};
    const std::string_view folders[] = {"Ambience", "Doors", "Footsteps", "Weapons", "Guns", "Water",
                                        "Vehicles", "Foley", "Impacts", "Whooshes", "Creatures", "UI",
                                        "Metal", "Glass", "Wood", "Misc", "SFX", "Designed", "Rain", "Fire"};
    const std::string_view subfolders[] = {"Forest", "Creaks", "Urban", "Gravel", "Wood", "Knock", "Pistol",
                                           "Splash", "Cars", "Cloth", "Hits", "Loops", "Raw", "Energy",
                                           "Traffic", "Interior", "Close", "Distant", "Misc", "Vol 2"};
    const std::string_view words[] = {"Door", "Slam", "Heavy", "Creak", "Slow", "Metal", "Impact", "Whoosh",
                                      "Footstep", "Gravel", "Rain", "Light", "Wind", "Gust", "Birds",
                                      "Morning", "Car", "Pass", "By", "Gun", "Shot", "Glass", "Break", "Take"};
    const std::string_view vendor_cats[] = {"Ambient", "Game Sounds|Ambient", "Sound Effects", "Metal - Hits",
                                            "Foley", "Whooshes", "Design", "Vehicles", "SFX", "Water"};
    const std::string_view descriptions[] = {"Heavy rain on a tin roof, rain, storm",
                                             "Forest ambience, birds chirping",
                                             "Door slam, wood, door",
                                             "Metal impact with long tail",
                                             "Car pass by, vehicle, car"};
    // cat_ids must not be empty, since r(0) would divide by zero.
    std::vector<std::string_view> cat_ids;
    for (const auto& e : ucs_table::ucs_full_entries()) cat_ids.push_back(e.cat_id);

    Lcg r;
    std::vector<Sample> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Sample s;
        std::string stem;
        // Each of the four naming styles is chosen a quarter of the time; adding or reordering any
        // draw changes every later sample.
        switch (r(4)) {
            case 0:  // UCS-style name: CatID_FXName_CreatorID_SourceID
                stem = std::string(cat_ids[r(cat_ids.size())]) + "_" + std::string(pick(r, words)) + " " +
                       std::string(pick(r, words)) + "_" + std::string(pick(r, vendors)).substr(0, 4) + "_Lib";
                break;
            case 1:  // vendor naming: words and a take number
                stem = std::string(pick(r, words)) + std::string(pick(r, words)) + "_" + std::to_string(r(40));
                break;
            case 2:  // "Words With Blanks 01"
                stem = std::string(pick(r, words)) + " " + std::string(pick(r, words)) + " " +
                       std::string(pick(r, words)) + " " + std::to_string(r(100));
                break;
            default:  // recorder names
                // Names such as ZOOM4821_TR2: a number from 1000 to 9999 and a track from 0 to 3.
                stem = "ZOOM" + std::to_string(1000 + r(9000)) + "_TR" + std::to_string(r(4));
                break;
        }
        // Two draws in three are nonzero, giving ".wav"; the rest get ".aif".
        s.file_name = stem + (r(3) ? ".wav" : ".aif");
        s.rel_path = "SFX Libraries/" + std::string(pick(r, vendors)) + "/";
        // A folder is added two times in three and a subfolder one time in two, so paths range
        // from the vendor alone to vendor, folder and subfolder.
        if (r(3)) s.rel_path += std::string(pick(r, folders)) + "/";
        if (r(2)) s.rel_path += std::string(pick(r, subfolders)) + "/";
        s.rel_path += s.file_name;
        if ((s.has_vendor = r(2) == 0)) s.vendor = pick(r, vendor_cats);
        // Drawn for every sample, even in import mode, so both benchmarks classify the same set.
        s.description = pick(r, descriptions);
        out.push_back(std::move(s));
    }
    return out;
}

const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = make_samples(100'000);
    return s;
}

void run(benchmark::State& state, bool use_text) {
    const auto& files = samples();
    ucs::index();  // built before timing
    // Hits add up over every iteration and are divided below by files times iterations.
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const Sample& s : files) {
            // The vendor category is set only for samples that have one; the description and
            // use_text are set only for the back-fill.
            ucs::UcsInput in{.file_name = s.file_name, .rel_path = s.rel_path};
            if (s.has_vendor) in.vendor_category = s.vendor;
            if (use_text) {
                in.description = s.description;
                in.use_text = true;
            }
            auto hit = ucs::classify(in);
            hits += hit.has_value();
            benchmark::DoNotOptimize(hit);
        }
    }
    // kIsRate divides the file count by the elapsed seconds, giving files per second.
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(files.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    // A plain share: for example, 60,000 hits over one iteration of 100,000 files gives 0.6.
    state.counters["hit_ratio"] =
        static_cast<double>(hits) / (static_cast<double>(files.size()) * static_cast<double>(state.iterations()));
}

void BM_UcsClassifyImport(benchmark::State& state) { run(state, false); }
void BM_UcsClassifyBackfill(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_UcsClassifyImport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UcsClassifyBackfill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
