// The session facts through the scripting client (five requests, their answers read as
// records) beside the same five requests sent through the bare generated stub on the same
// channel, both against the in-process stand-in service on [::1].
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <grpcpp/grpcpp.h>

#include "bench_audio.hpp"
#include "fake_ptsl.hpp"
#include "ptsl.grpc.pb.h"
#include "quarn_ptsl/client.hpp"

namespace {

using quarn_ptsl::fake::FakePtsl;
using quarn_ptsl::fake::Reply;

struct Fixture {
    std::unique_ptr<FakePtsl> fake = FakePtsl::start();
    std::optional<quarn_ptsl::PtslClient> client;

    Fixture() {
        if (!fake) std::abort();
        // Answers are keyed by command id; these are the same five ids the bare stub loop sends.
        fake->set(43, Reply::ok(R"({"session_path":{"path":"/Users/a/Foley/Foley.ptx","info":{"is_online":true}}})"));
        fake->set(42, Reply::ok(R"({"session_name":"Foley"})"));
        fake->set(35, Reply::ok(R"({"sample_rate":"SR_96000"})"));
        fake->set(36, Reply::ok(R"({"current_setting":"Bit24"})"));
        fake->set(38, Reply::ok(R"({"current_setting":"STCR_Fps25"})"));
        auto c = quarn_ptsl::PtslClient::connect(fake->endpoint(), std::chrono::seconds(8));
        // Without a connection neither benchmark can run, so the process stops with the error.
        if (!c) {
            std::fprintf(stderr, "connect: %s\n", c.error().display().c_str());
            std::abort();
        }
        // The client comes only from connect, so the field stays empty until then.
        client = std::move(*c);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The stand-in records every request; keep its memory flat between batches.
void forget_requests(benchmark::State& state) {
    state.PauseTiming();
    fixture().fake->clear_requests();
    state.ResumeTiming();
}

void BM_SessionInfoClient(benchmark::State& state) {
    const auto& client = *fixture().client;
    for (auto _ : state) {
        auto info = client.session_info();
        if (!info) state.SkipWithError(info.error().display().c_str());
        benchmark::DoNotOptimize(info);
        if (state.iterations() % 1000 == 0) forget_requests(state);
    }
}

void BM_SessionInfoBareStub(benchmark::State& state) {
    const auto& client = *fixture().client;
    // The stub is built on the client's own channel, so both runs share one transport.
    auto stub = ptsl::PTSL::NewStub(client.channel());
    for (auto _ : state) {
        for (int command : {43, 42, 35, 36, 38}) {
            ptsl::Request request;
            request.mutable_header()->set_command(command);
            request.mutable_header()->set_version(2024);
            request.mutable_header()->set_session_id(client.session_id());
            // A gRPC ClientContext cannot be reused, so each call gets its own.
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(8));
            ptsl::Response response;
            if (!stub->SendGrpcRequest(&context, request, &response).ok()) state.SkipWithError("call failed");
            benchmark::DoNotOptimize(response);
        }
        if (state.iterations() % 1000 == 0) forget_requests(state);
    }
}

BENCHMARK(BM_SessionInfoClient)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_SessionInfoBareStub)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    corvane_bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ms = reporter.ms;
    if (reporter.has("BM_SessionInfoClient", "BM_SessionInfoBareStub"))
        std::printf("session_info (5 requests): %.1f us vs %.1f us (bare stub), ratio %.2f\n",
                    ms.at("BM_SessionInfoClient") * 1e3, ms.at("BM_SessionInfoBareStub") * 1e3,
                    ms.at("BM_SessionInfoClient") / ms.at("BM_SessionInfoBareStub"));
    fixture().fake->shutdown();
    benchmark::Shutdown();
    return 0;
}
