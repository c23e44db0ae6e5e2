// The program in headless mode as a conversation: a test sends one request, waits for its
// answer and decides what to send next, as the front end does.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace corvane_test {

// The program in headless mode, spoken to one request at a time: each answer is matched to
// its request by id, events are kept for the test to look at or wait for, and stderr is
// collected.
class HeadlessSession {
public:
    // On the null device.
    explicit HeadlessSession(const fs::path& home) : HeadlessSession(program_env(home)) {}
    // With exactly the environment `env`.
    explicit HeadlessSession(std::vector<std::string> env) {
        const PipedChild child = start_program(CORVANE_DESKTOP_EXE, {"--headless"}, std::move(env));
        pid_ = child.pid;
        in_ = child.in;
        if (pid_ <= 0) return;
        out_reader_ = std::thread([this, fd = child.out] {
            std::string buffer;
            char chunk[65536];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::size_t start = 0;
                for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
                    Json line = Json::parse(std::string_view(buffer).substr(start, nl - start), nullptr, false);
                    std::lock_guard lock(mu_);
                    if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
                        const int id = line["id"].get<int>();
                        answers_[id] = std::move(line);
                    } else {
                        events_.push_back(std::move(line));
                    }
                    cv_.notify_all();
                }
                buffer.erase(0, start);
            }
            ::close(fd);
        });
        err_reader_ = std::thread([this, fd = child.err] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                std::lock_guard lock(mu_);
                err_.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~HeadlessSession() { finish(); }
    HeadlessSession(const HeadlessSession&) = delete;
    HeadlessSession& operator=(const HeadlessSession&) = delete;

    bool started() const { return pid_ > 0; }

    // The answer line of one request, {"id":…,"ok":…} or {"id":…,"err":…}; null when none
    // came within `limit`.
    Json request(const std::string& cmd, const Json& args = Json::object(),
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const int id = ++last_id_;
        const std::string line = corvane_desktop::to_wire(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
        if (in_ < 0 || ::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return answers_.contains(id); })) return Json();
        Json answer = std::move(answers_[id]);
        answers_.erase(id);
        return answer;
    }
    // The "ok" value of a request that must succeed (a test failure otherwise).
    Json ok(const std::string& cmd, const Json& args = Json::object()) {
        const Json a = request(cmd, args);
        EXPECT_TRUE(a.contains("ok")) << cmd << ": " << (a.is_null() ? "no answer" : a.dump());
        return a.contains("ok") ? a["ok"] : Json();
    }
    // The error text of a request that must fail (a test failure otherwise).
    std::string err(const std::string& cmd, const Json& args = Json::object()) {
        const Json a = request(cmd, args);
        EXPECT_TRUE(a.contains("err")) << cmd << ": " << (a.is_null() ? "no answer" : a.dump());
        return a.contains("err") && a["err"].is_string() ? a["err"].get<std::string>() : std::string();
    }

    // Waits until an event of that name has arrived, or `limit` has passed.
    bool wait_event(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const Json& e) { return event_name(e) == name; });
        });
    }
    // The event lines so far whose name begins with `prefix`, in order.
    std::vector<Json> events(std::string_view prefix = "") {
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (const auto& e : events_)
            if (event_name(e).starts_with(prefix)) out.push_back(e);
        return out;
    }

    // Closes stdin, so the program ends once every request is answered, and answers its
    // exit status (-1 when it never started). A program still running after 30 s is killed
    // (its status then tells so).
    int finish() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        return status_;
    }
    // Everything the program wrote to stderr; whole once `finish` has returned.
    std::string stderr_text() {
        std::lock_guard lock(mu_);
        return err_;
    }

private:
    static std::string_view event_name(const Json& line) {
        if (!line.is_object() || !line.contains("event") || !line["event"].is_string()) return {};
        return line["event"].get_ref<const std::string&>();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int last_id_ = 0;
    int status_ = -1;
    std::thread out_reader_, err_reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Json> answers_;
    std::vector<Json> events_;
    std::string err_;
};

// Polls `scan_progress` in the session until the scan it started is done (for two minutes at
// most); answers the last progress record.
inline Json scan_progress_when_done(HeadlessSession& s) {
    for (int i = 0; i < 6000; ++i) {
        Json p = s.ok("scan_progress");
        if (p.value("done", false)) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the scan did not end";
    return Json();
}

}  // namespace corvane_test
