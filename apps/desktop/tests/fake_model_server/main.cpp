// A stand-in for the local model's servers in tests. Started as the native server
// ("-m MODEL") or as the Python interpreter ("SCRIPT --model MODEL"), it listens where told
// and follows the script "fake_server.json" in the model file's folder:
//   {"health": "ok" | "never" | "exit", "health_503": N, "exit_code": N,
//    "replies": ["...", ...], "raw_replies": ["...", ...], "status": N}
// "replies" are answered in order, the last one repeated; "raw_replies", when given, take
// their place as whole answer bodies sent as they stand; "status" is the status of the
// translation requests. Every request is appended to "fake_server.log" there as a JSON line,
// after a first line with its arguments and process id.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::mutex log_mu;
fs::path log_path;

void log_line(const json& entry) {
    std::lock_guard lock(log_mu);
    std::ofstream out(log_path, std::ios::app);
    out << entry.dump() << "\n";
}

std::string arg_after(const std::vector<std::string>& args, std::initializer_list<const char*> names) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        for (const char* n : names)
            if (args[i] == n) return args[i + 1];
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const fs::path model = arg_after(args, {"-m", "--model"});
    const std::string host = arg_after(args, {"--host"});
    const int port = std::atoi(arg_after(args, {"--port"}).c_str());
    const fs::path dir = model.parent_path();
    log_path = dir / "fake_server.log";

    json script = json::object();
    if (std::ifstream in(dir / "fake_server.json"); in) script = json::parse(in, nullptr, false);
    if (script.is_discarded()) script = json::object();
    log_line({{"argv", args}, {"pid", ::getpid()}});

    const std::string health = script.value("health", "ok");
    if (health == "exit") return script.value("exit_code", 3);
    std::atomic<int> health_503{script.value("health_503", 0)};
    const std::vector<std::string> replies = script.value("replies", std::vector<std::string>{"译文"});
    const std::vector<std::string> raw_replies = script.value("raw_replies", std::vector<std::string>{});
    const int status = script.value("status", 200);
    std::atomic<std::size_t> next_reply{0};

    httplib::Server server;
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        log_line({{"path", "/health"}});
        if (health == "never" || health_503.fetch_sub(1) > 0) {
            res.status = 503;
            res.set_content(R"({"status":"loading"})", "application/json");
            return;
        }
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Post("/shutdown", [&](const httplib::Request&, httplib::Response& res) {
        log_line({{"path", "/shutdown"}});
        res.set_content("{}", "application/json");
    });
    auto translate = [&](const httplib::Request& req, httplib::Response& res, bool chat) {
        json body = json::parse(req.body, nullptr, false);
        log_line({{"path", req.path},
                  {"content_type", req.get_header_value("Content-Type")},
                  {"raw", req.body},
                  {"body", body.is_discarded() ? json(nullptr) : body}});
        std::size_t i = next_reply.fetch_add(1);
        const std::string& reply = replies.empty() ? std::string() : replies[std::min(i, replies.size() - 1)];
        res.status = status;
        if (!raw_replies.empty()) {
            res.set_content(raw_replies[std::min(i, raw_replies.size() - 1)], "application/json");
            return;
        }
        json out = chat ? json{{"choices", json::array({{{"message", {{"content", reply}, {"role", "assistant"}}}}})}}
                        : json{{"content", reply}};
        res.set_content(out.dump(), "application/json");
    };
    server.Post("/v1/chat/completions",
                [&](const httplib::Request& req, httplib::Response& res) { translate(req, res, true); });
    server.Post("/completion", [&](const httplib::Request& req, httplib::Response& res) { translate(req, res, false); });

    if (!server.listen(host.c_str(), port)) return 98;
    return 0;
}
