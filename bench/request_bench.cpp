// Taking in one request line with many members in `args` (outside input may send any
// number): our request parser plus the lookup of a command's keys, against the JSON
// library's own parse into the ordered type, which looks up every key as it inserts it.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/request_json.hpp"

namespace {

using corvane_desktop::Json;

std::string wide_request(int members) {
    std::string text = R"({"id":1,"cmd":"set_pref","args":{)";
    for (int i = 0; i < members; ++i) text += fmt::format(R"("m{}":{},)", i, i);
    return text + R"("key":"k","value":"v"}})";
}

void BM_RequestParseAndLookup(benchmark::State& state) {
    const std::string text = wide_request(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto request = corvane_desktop::request::parse(text);
        Json* args = corvane_desktop::request::member(*request, "args");
        corvane_desktop::Payload payload = std::move(*args);
        corvane_desktop::detail::PayloadMembers members(payload);
        benchmark::DoNotOptimize(members.find("key"));
        benchmark::DoNotOptimize(members.find("value"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OrderedJsonParse(benchmark::State& state) {
    const std::string text = wide_request(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_RequestParseAndLookup)->Arg(100)->Arg(80'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedJsonParse)->Arg(100)->Arg(80'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
