// The model file: status by size, deletion, and the download against a loopback server of
// our own that serves ranges and scripted failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "translate_fixtures.hpp"

namespace corvane_test {
namespace {

// Sets a file's size without writing its bytes (sparse).
void sized_file(const fs::path& p, std::uint64_t size) {
    // resize_file needs an existing file, so an empty one is written first; growing it leaves a
    // sparse file whose bytes read as zeros.
    write_file(p, "");
    fs::resize_file(p, size);
}

// Status depends only on the model file's size. A file of 999,999,999 bytes is incomplete and one
// of 1,000,000,000 is ready, so the boundary sits between those two sizes. An empty file is
// incomplete, not missing.
TEST(ModelFile, StatusBySize) {
    ModelFolders f;
    auto c = f.config();
    // Removing the fixture's placeholder model gives the missing record with both sizes zero.
    fs::remove(c.model_path());
    auto info = te::model_status(c);
    // Comparing the dumped text checks the values and the key order in one step.
    EXPECT_EQ(Json(info).dump(),
              Json({{"status", "missing"},
                    {"modelPath", c.model_path().string()},
                    {"modelsDir", c.models_dir.string()},
                    {"enginePresent", true},
                    {"sizeBytes", 0},
                    {"partialBytes", 0},
                    {"osSupported", true}})
                  .dump());
    // Key order is part of the record.
    EXPECT_EQ(Json(info).begin().key(), "status");

    // A ready status is a plain string, while an incomplete one is an object that holds the error
    // text.
    struct Case {
        std::uint64_t size;
        Json status;
    };
    const Case cases[] = {{999'999'999, {{"error", "模型文件不完整，请重新下载"}}},
                          {1'000'000'000, "ready"},
                          {0, {{"error", "模型文件不完整，请重新下载"}}}};
    // Each case resizes the same file in place. size_bytes reports the real size even when the
    // status is an error.
    for (const auto& k : cases) {
        sized_file(c.model_path(), k.size);
        auto i = te::model_status(c);
        EXPECT_EQ(Json(i)["status"], k.status) << k.size;
        EXPECT_EQ(i.size_bytes, k.size);
    }
    // The partial download sits beside the model, under the model's name with .downloading added,
    // and its size is reported in partial_bytes.
    sized_file(c.models_dir / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", 1234);
    EXPECT_EQ(te::model_status(c).partial_bytes, 1234u);

    // With the interpreter path missing, the engine counts as absent. Linking the native server
    // under res brings it back while the interpreter is still missing, so either one is enough.
    c.python = f.root() / "none";
    EXPECT_FALSE(te::model_status(c).engine_present);
    f.install_native();
    EXPECT_TRUE(te::model_status(c).engine_present);
}

// Deletion covers the model and its .downloading, .part and .tmp files. Files that are already
// absent are not an error, so a second call on an empty folder still succeeds.
TEST(ModelFile, DeleteRemovesAllFourInOrder) {
    ModelFolders f;
    auto c = f.config();
    const std::string base = (c.models_dir / te::MODEL_FILE_NAME).string();
    write_file(base + ".downloading", "x");
    write_file(base + ".tmp", "x");
    EXPECT_TRUE(te::delete_model(c));
    for (const char* s : {"", ".downloading", ".part", ".tmp"}) EXPECT_FALSE(fs::exists(base + s)) << s;
    EXPECT_TRUE(te::delete_model(c));  // nothing left to remove

    // A removal that fails stops there: a non-empty folder in place of ".part".
    write_file(base + ".downloading", "x");
    // A plain remove cannot delete a non-empty folder, so deletion stops at .part. The
    // .downloading file, removed before it, is gone, and the .tmp file, which comes after it,
    // stays.
    fs::create_directories(base + ".part/inner");
    write_file(base + ".tmp", "x");
    auto r = te::delete_model(c);
    ASSERT_FALSE(r);
    // The error carries the system error's message text, not a code.
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::directory_not_empty).message());
    EXPECT_FALSE(fs::exists(base + ".downloading"));
    EXPECT_TRUE(fs::exists(base + ".tmp"));
}

// The file being downloaded: 3000 deterministic bytes.
std::string payload(std::size_t n = 3000) {
    // Byte i is 'a' + i % 26, so any slice shows whether it starts at the right offset. For
    // example, byte 1000 is 'm', because 1000 % 26 = 12.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// An httplib server runs on a loopback port in its own thread. Each request's path and Range
// header are recorded, and download_model writes into the fixture's models folder. seen_ is never
// cleared, so it gathers requests across every run in a test.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // A standard server: ranges honoured by the library itself.
        server_.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content(body_, "application/octet-stream");
        });
        // The status comes from the path and the body is empty, so /status/503 answers 503.
        server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.status = std::stoi(req.matches[1]);
        });
        // This redirects to /ok on the same server over plain http, which the default
        // redirect_protocols of "https" do not allow.
        server_.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_redirect(url("/ok"));
        });
        // Scripted answers: the library's own range handling is switched off for these.
        server_.Get("/custom", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            // Clearing the parsed ranges makes the library send the scripted status, header and
            // whole body as they are, even when the request carried a Range header.
            const_cast<httplib::Request&>(req).ranges.clear();
            std::lock_guard lock(mu_);
            res.status = custom_status_;
            if (!custom_range_.empty()) res.set_header("Content-Range", custom_range_);
            res.set_content(custom_body_, "application/octet-stream");
        });
        // The port is bound before the thread starts, so url() already knows it when the tests
        // run.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        partial_ = dir_.models() / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading";
        model_ = dir_.models() / te::MODEL_FILE_NAME;
        // The fixture writes a placeholder model; removing it means each download starts without a
        // finished file.
        fs::remove(model_);
    }
    // stop() must come before join(), because listen_after_bind blocks until the server is
    // stopped.
    void TearDown() override {
        server_.stop();
        thread_.join();
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    // Each request is noted as its path plus its Range value, or '-' when there is none, for
    // example "/ok bytes=1000-". The mutex is needed because handlers run on the server's threads.
    void note(const httplib::Request& req) {
        std::lock_guard lock(mu_);
        seen_.push_back(req.path + " " + (req.has_header("Range") ? req.get_header_value("Range") : "-"));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    void custom(int status, std::string range, std::string body) {
        std::lock_guard lock(mu_);
        custom_status_ = status;
        custom_range_ = std::move(range);
        custom_body_ = std::move(body);
    }

    struct Run {
        std::expected<bool, std::string> result;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    };
    // Relative paths become URLs on this server, while full URLs pass through unchanged. A missing
    // cancel check means the download is never cancelled, and each progress callback is stored as
    // a (downloaded, total) pair.
    Run run(std::vector<std::string> paths, std::uint64_t expected = 3000, std::function<bool()> cancelled = {},
            std::string redirects = "https") {
        te::DownloadOptions o;
        o.endpoints.clear();
        for (auto& p : paths) o.endpoints.push_back(p.starts_with("http") ? p : url(p));
        o.expected_size = expected;
        o.redirect_protocols = std::move(redirects);
        o.connect_timeout = std::chrono::milliseconds(2000);
        o.total_timeout = std::chrono::milliseconds(10000);
        Run r;
        if (!cancelled) cancelled = [] { return false; };
        r.result = te::download_model(dir_.models(), cancelled, [&](std::uint64_t d, std::uint64_t t) {
            r.progress.emplace_back(d, t);
        }, o);
        return r;
    }

    ModelFolders dir_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::string> seen_;
    int custom_status_ = 200;
    std::string custom_range_, custom_body_;
    const std::string body_ = payload();
    fs::path partial_, model_;
};

// A false result means the download was not cancelled. With no partial file, the request carries
// no Range and progress runs from 0 to 3000.
TEST_F(Download, FreshDownloadCompletes) {
    auto r = run({"/ok"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_FALSE(*r.result);
    EXPECT_EQ(read_file(model_), body_);
    EXPECT_FALSE(fs::exists(partial_));
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{3000}));
    EXPECT_EQ(r.progress.back(), std::make_pair(std::uint64_t{3000}, std::uint64_t{3000}));
    EXPECT_THAT(seen(), ::testing::ElementsAre("/ok -"));
}

// The 1000 bytes already on disk make the request ask for bytes=1000-, and progress starts at
// 1000.
TEST_F(Download, ResumesFromThePartialFile) {
    write_file(partial_, body_.substr(0, 1000));
    auto r = run({"/ok"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_THAT(seen(), ::testing::ElementsAre("/ok bytes=1000-"));
    EXPECT_EQ(r.progress.front(), std::make_pair(std::uint64_t{1000}, std::uint64_t{3000}));
    EXPECT_EQ(read_file(model_), body_);
}

TEST_F(Download, AnswersAndTotals) {
    struct Case {
        const char* name;
        std::string existing;
        int status;
        std::string range;
        std::string body;
        std::uint64_t expected;
        bool completes;
        std::uint64_t first_downloaded;
    };
    const std::string b = body_;
    // For a 206 the total comes from Content-Range. With '*' or 0 it is the partial plus the body
    // length, 1000 + 1000 = 2000. A 200 while resuming starts over from byte 0. A range that
    // starts anywhere but the held offset, or a total other than the expected size, is refused.
    const std::vector<Case> cases{
        {"200 while resuming truncates", b.substr(0, 1000), 200, "", b, 3000, true, 0},
        {"206 total from the range", b.substr(0, 1000), 206, "bytes 1000-2999/3000", b.substr(1000), 3000, true, 1000},
        {"unknown total: length plus partial", b.substr(0, 1000), 206, "bytes 1000-1999/*", b.substr(1000, 1000), 2000,
         true, 1000},
        {"zero total ignored", b.substr(0, 1000), 206, "bytes 1000-1999/0", b.substr(1000, 1000), 2000, true, 1000},
        {"206 from another offset", b.substr(0, 1000), 206, "bytes 0-2999/3000", b, 3000, false, 0},
        {"total not the model's size", "", 200, "", b.substr(0, 2500), 3000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are cleared, so each case starts only from its own existing bytes.
        fs::remove(model_);
        fs::remove(partial_);
        if (!c.existing.empty()) write_file(partial_, c.existing);
        custom(c.status, c.range, c.body);
        auto r = run({"/custom"}, c.expected);
        if (c.completes) {
            ASSERT_TRUE(r.result) << r.result.error();
            // This holds because every scripted body continues the payload from the offset the
            // case holds.
            EXPECT_EQ(read_file(model_), b.substr(0, c.expected));
            EXPECT_EQ(r.progress.front().first, c.first_downloaded);
            EXPECT_EQ(r.progress.front().second, c.expected);
        } else {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(),
                      "所有下载地址都失败了，已下载的部分会保留，可稍后重试续传。最后错误：第1个源：返回的大小或续传位置不符");
            // The partial file was not opened: what it held stays.
            EXPECT_EQ(fs::exists(partial_) ? read_file(partial_) : "", c.existing);
            EXPECT_TRUE(r.progress.empty());
        }
    }
}

// Failing sources pass the download on in order. The 416 from the second source clears the partial
// file, so the third source asks for the whole file.
TEST_F(Download, FailingSourcesHandOverToTheNext) {
    write_file(partial_, body_.substr(0, 1000));
    auto r = run({"/status/503", "/status/416", "/ok"});
    ASSERT_TRUE(r.result) << r.result.error();
    // The 416 reset the partial file, so the third source starts from byte 0.
    EXPECT_THAT(seen(), ::testing::ElementsAre("/status/503 bytes=1000-", "/status/416 bytes=1000-", "/ok -"));
    EXPECT_EQ(read_file(model_), body_);

    fs::remove(model_);
    // Nothing listens on loopback port 1, so the third source fails to connect. Sources are
    // numbered from 1 in the error text.
    auto failed = run({"/status/503", "/status/404", std::string("http://127.0.0.1:1/refused")});
    ASSERT_FALSE(failed.result);
    EXPECT_THAT(failed.result.error(), ::testing::StartsWith("所有下载地址都失败了，已下载的部分会保留，可稍后重试续传。"
                                                             "最后错误：第3个源连接失败："));
    // Only the last failure is reported, so 404 followed by 503 reports the 503 with its reason
    // phrase.
    auto last = run({"/status/404", "/status/503"});
    EXPECT_EQ(last.result.error(),
              "所有下载地址都失败了，已下载的部分会保留，可稍后重试续传。最后错误：第2个源：HTTP 503 Service Unavailable");
}

// A 200 that delivers only 1000 of 3000 bytes is kept as the partial file, and the next source
// resumes it with bytes=1000-.
TEST_F(Download, ShortBodyIsResumedByTheNextSource) {
    custom(200, "bytes 0-999/3000", body_.substr(0, 1000));
    auto r = run({"/custom", "/ok"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_THAT(seen(), ::testing::ElementsAre("/custom -", "/ok bytes=1000-"));
    EXPECT_EQ(read_file(model_), body_);

    fs::remove(model_);
    // With no other source left, the short body stays on disk for a later resume.
    auto short_only = run({"/custom"});
    EXPECT_EQ(short_only.result.error(),
              "所有下载地址都失败了，已下载的部分会保留，可稍后重试续传。最后错误：第1个源：只下到 1000/3000 字节");
    EXPECT_EQ(read_file(partial_), body_.substr(0, 1000));
}

// The cancel check returns true from its third call on. The 400,000-byte body stops partway, the
// result is true, and the partial file holds only a prefix of the payload.
TEST_F(Download, CancelKeepsThePartialFile) {
    const std::string big = payload(400'000);
    custom(200, "", big);
    std::atomic<int> chunks{0};
    auto r = run({"/custom"}, big.size(), [&] { return ++chunks > 2; });
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_TRUE(*r.result);
    EXPECT_FALSE(fs::exists(model_));
    const auto kept = fs::file_size(partial_);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());
    EXPECT_EQ(read_file(partial_), big.substr(0, kept));
}

// A partial file that already has the expected size becomes the model with a single (3000, 3000)
// progress report and no request.
TEST_F(Download, CompletePartialIsAdoptedWithoutARequest) {
    write_file(partial_, body_);
    auto r = run({"/ok"});
    ASSERT_TRUE(r.result);
    EXPECT_FALSE(*r.result);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(r.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3000, 3000}}));
    EXPECT_EQ(read_file(model_), body_);

    // The real size, as a sparse file.
    fs::remove(model_);
    // A sparse file of the real model size checks adoption without writing gigabytes.
    sized_file(partial_, te::MODEL_SIZE);
    auto big = run({"/ok"}, te::MODEL_SIZE);
    ASSERT_TRUE(big.result);
    EXPECT_EQ(fs::file_size(model_), te::MODEL_SIZE);
    EXPECT_TRUE(seen().empty());

    // A partial file larger than the model is not a finished download.
    fs::remove(model_);
    // One byte over the model size is not adopted, so a request goes out instead.
    sized_file(partial_, te::MODEL_SIZE + 1);
    auto larger = run({"/ok"}, te::MODEL_SIZE);
    EXPECT_FALSE(fs::exists(model_));
    EXPECT_EQ(seen().size(), 1u);
}

// With only https allowed, the http redirect fails as a connection error and the 1000 held bytes
// stay untouched. In the second run, the first /redirect entry is left over from the refused run,
// and the followed redirect keeps bytes=1000-.
TEST_F(Download, RedirectsKeepTheRangeAndStayOnAllowedSchemes) {
    write_file(partial_, body_.substr(0, 1000));
    auto refused = run({"/redirect"});
    ASSERT_FALSE(refused.result);
    EXPECT_THAT(refused.result.error(), ::testing::HasSubstr("第1个源连接失败："));
    EXPECT_EQ(read_file(partial_), body_.substr(0, 1000));

    auto followed = run({"/redirect"}, 3000, {}, "http,https");
    ASSERT_TRUE(followed.result) << followed.result.error();
    EXPECT_THAT(seen(), ::testing::ElementsAre("/redirect bytes=1000-", "/redirect bytes=1000-", "/ok bytes=1000-"));
    EXPECT_EQ(read_file(model_), body_);
}

// A folder at the partial path cannot be opened as a file. One request is made before that
// failure, and the failure ends the whole download instead of passing it to the second source.
TEST_F(Download, PartialThatCannotBeOpenedEndsTheDownload) {
    fs::create_directories(partial_);
    auto r = run({"/ok", "/ok"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace corvane_test
