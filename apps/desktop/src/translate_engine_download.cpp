// The model file: its status, its deletion and its download, resumed from the partial file
// with a range request and tried at three sources in turn.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "corvane_desktop/translate_engine.hpp"
#include "quarn_core/translate_texts.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_engine_http.hpp"

namespace corvane_desktop::translate_engine {

namespace texts = quarn_core::translate::texts;

namespace {

// Appends the suffix to the model's file name, e.g. ".downloading" gives the partial file's name.
std::string suffixed(std::string_view suffix) { return fmt::format("{}{}", MODEL_FILE_NAME, suffix); }

// Size after following links, or nothing when the path cannot be examined.
std::optional<std::uint64_t> size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Sanitized so that the path can be placed in JSON as valid UTF-8.
std::string text_of(const fs::path& p) { return quarn_core::utf8::sanitize(p.native()); }

}  // namespace

// Missing and Ready become bare strings; Error becomes an object {"error": message}.
void to_json(Json& j, const ModelStatus& s) {
    switch (s.kind) {
        case ModelStatus::Kind::Missing: j = "missing"; break;
        case ModelStatus::Kind::Ready: j = "ready"; break;
        case ModelStatus::Kind::Error: j = Json{{"error", s.message}}; break;
    }
}

void to_json(Json& j, const ModelInfo& info) {
    j = Json::object();
    j["status"] = info.status;
    j["modelPath"] = info.model_path;
    j["modelsDir"] = info.models_dir;
    j["enginePresent"] = info.engine_present;
    j["sizeBytes"] = info.size_bytes;
    j["partialBytes"] = info.partial_bytes;
    j["osSupported"] = info.os_supported;
}

// Ready only when the file is larger than READY_ABOVE. Below that, a path that is not found or
// cannot be examined is Missing, and anything else, such as an existing file of 0 bytes, is Error
// with the incomplete-model text. partialBytes reports the ".downloading" file and is 0 when it is
// absent.
ModelInfo model_status(const ModelConfig& config) {
    ModelInfo info;
    const fs::path model = config.model_path();
    info.size_bytes = size_of(model).value_or(0);
    info.partial_bytes = size_of(config.models_dir / suffixed(".downloading")).value_or(0);
    info.engine_present = config.native_available() || config.python_available();
    if (info.size_bytes > READY_ABOVE) {
        info.status = {ModelStatus::Kind::Ready, {}};
    } else {
        std::error_code ec;
        const bool missing = fs::status(model, ec).type() == fs::file_type::not_found || ec;
        info.status = missing ? ModelStatus{ModelStatus::Kind::Missing, {}}
                         : ModelStatus{ModelStatus::Kind::Error, std::string(texts::MODEL_INCOMPLETE)};
    }
    info.os_supported = os_supports_native_engine();
    info.model_path = text_of(model);
    info.models_dir = text_of(config.models_dir);
    return info;
}

std::expected<void, std::string> delete_model(const ModelConfig& config) {
    // The model and three side files are removed. symlink_status makes a link count by itself, so
    // the link is removed rather than skipped. The first failed removal returns its error, and
    // earlier removals stay done.
    for (std::string_view suffix : {"", ".downloading", ".part", ".tmp"}) {
        const fs::path p = config.models_dir / suffixed(suffix);
        std::error_code ec;
        auto st = fs::symlink_status(p, ec);
        if (ec || st.type() == fs::file_type::not_found) continue;
        if (!fs::remove(p, ec) && ec) return std::unexpected(ec.message());
    }
    return {};
}

// Three sources, which download_model tries in this order when they are passed as its endpoints.
std::vector<std::string> default_endpoints() {
    const std::string repo_path = fmt::format("/tencent/HY-MT1.5-1.8B-GGUF/resolve/main/{}", MODEL_FILE_NAME);
    return {"https://hf-mirror.com" + repo_path,
            fmt::format("https://www.modelscope.cn/models/Tencent-Hunyuan/HY-MT1.5-1.8B-GGUF/resolve/master/{}",
                        MODEL_FILE_NAME),
            "https://huggingface.co" + repo_path};
}

namespace {

// "503 Service Unavailable": the code and its standard reason phrase.
std::string status_display(long code) {
    static const std::map<long, std::string_view> kReasons{
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
    // A code not in the table is shown as the bare number, e.g. 599 gives "599".
    auto it = kReasons.find(code);
    if (it == kReasons.end()) return std::to_string(code);
    return fmt::format("{} {}", code, it->second);
}

// A decimal number with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // "+12" and "12" give 12, while "++12", "-1", "", "12 " and values beyond 64 bits give
    // nothing.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool visible_ascii(std::string_view s) {
    // Tab and printable ASCII only; any other byte makes the header unusable for the size.
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// One GET of one source, driven by libcurl's callbacks: the final response's headers decide
// whether the body is taken, then every chunk is written through.
struct Transfer {
    // Why the callbacks stopped the transfer; None means they let it run to the end, though
    // libcurl itself may still have failed.
    enum class Stop { None, Range416, Status, Mismatch, OpenFailed, Cancelled, WriteFailed };

    fs::path partial;
    // Bytes already in the partial file when this source is tried; a non-zero value is sent as the
    // Range start.
    std::uint64_t existing = 0;
    std::uint64_t expected = 0;
    // Borrowed from download_model's arguments, so they must outlive the transfer; they are not
    // null once set there.
    const std::function<bool()>* is_cancelled = nullptr;
    const ProgressCallback* on_progress = nullptr;

    long status = 0;
    // emplace does not overwrite, so a repeated header keeps its first value.
    std::map<std::string, std::string> headers;  // lower-case names, first value kept
    bool body_started = false;
    Stop stop = Stop::None;
    std::string error;  // text of an open or write failure
    int fd = -1;
    std::uint64_t downloaded = 0;
    // The full model size this response announces, with the bytes already held counted in.
    std::uint64_t total = 0;

    ~Transfer() { close_file(); }
    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }

    // The total is taken from Content-Range after the last slash if it is non-zero, else from
    // Content-Length (plus `existing` for a 206), else MODEL_SIZE. With existing 1000 and "bytes
    // 1000-4999/5000" the total is 5000, and with only Content-Length 4000 it is 4000 + 1000 =
    // 5000. An unknown total such as "*" fails to parse and falls through to Content-Length.
    std::uint64_t total_of_response() const {
        if (auto range = header("content-range"); range && visible_ascii(*range)) {
            std::string_view v = *range;
            std::size_t slash = v.rfind('/');
            std::string_view tail = slash == std::string_view::npos ? v : v.substr(slash + 1);
            if (auto n = parse_u64(tail); n && *n != 0) return *n;
        }
        if (auto length = header("content-length")) {
            if (auto n = parse_u64(*length)) return status == 206 ? *n + existing : *n;
        }
        return MODEL_SIZE;
    }

    // The first byte position of a 206's "bytes START-END/TOTAL".
    std::optional<std::uint64_t> range_start() const {
        auto range = header("content-range");
        if (!range) return std::nullopt;
        std::string_view v = *range;
        if (!v.starts_with("bytes ")) return std::nullopt;
        v.remove_prefix(6);
        std::size_t dash = v.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        // "bytes 1000-4999/5000" gives 1000; a header without the "bytes " prefix or a dash gives
        // nothing.
        return parse_u64(v.substr(0, dash));
    }

    // The final response's headers are in: false stops the transfer.
    bool begin_body() {
        // 416 is kept apart from other statuses because download_model then deletes the partial
        // file and the next source starts from zero.
        if (status == 416) {
            stop = Stop::Range416;
            return false;
        }
        if (status < 200 || status > 299) {
            stop = Stop::Status;
            return false;
        }
        total = total_of_response();
        // The announced total must equal the expected size, and a 206 must start exactly at the
        // held bytes; otherwise appending would corrupt the file.
        if (total != expected || (status == 206 && range_start() != existing)) {
            stop = Stop::Mismatch;
            return false;
        }
        // A 206 appends to the held bytes. A 200 means the server ignored the range, so the file
        // is truncated and the download starts from zero.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (status == 206 ? O_APPEND : O_TRUNC);
        fd = ::open(partial.c_str(), flags, 0666);
        if (fd < 0) {
            error = std::strerror(errno);
            stop = Stop::OpenFailed;
            return false;
        }
        body_started = true;
        downloaded = status == 206 ? existing : 0;
        (*on_progress)(downloaded, total);
        if ((*is_cancelled)()) {
            stop = Stop::Cancelled;
            return false;
        }
        return true;
    }

    // libcurl hands over one header line at a time, including the status line of each response in
    // a redirect or 1xx chain, so a status line drops the previous response's headers. "HTTP/1.1
    // 206 Partial Content" yields 206; an unparsable code leaves 0, which begin_body rejects.
    bool on_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            headers.clear();
            std::size_t sp = line.find(' ');
            status = 0;
            if (sp != std::string_view::npos) {
                std::string_view code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            return true;
        }
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
        if (trimmed.empty()) {
            // A blank line ends a header block; an interim 1xx block is followed by another
            // response, so it is skipped.
            if (status >= 100 && status < 200) return true;
            // A redirect is followed by the client; its headers are not ours.
            if (status >= 300 && status < 400 && headers.contains("location")) return true;
            // A 3xx without Location is not followed by the client, so it reaches begin_body and
            // is rejected as a status.
            return begin_body();
        }
        std::size_t colon = trimmed.find(':');
        if (colon == std::string_view::npos) return true;
        std::string name(trimmed.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = trimmed.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace(std::move(name), std::string(value));
        return true;
    }

    bool on_chunk(const char* data, std::size_t n) {
        // Body data from a response that begin_body did not accept, such as a redirect's body,
        // stops the transfer.
        if (!body_started) return false;
        if ((*is_cancelled)()) {
            stop = Stop::Cancelled;
            return false;
        }
        // Loops over short writes; a zero-byte write is reported as EIO so that the loop cannot
        // spin.
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::strerror(w < 0 ? errno : EIO);
                stop = Stop::WriteFailed;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        downloaded += n;
        (*on_progress)(downloaded, total);
        return true;
    }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
    // Returning anything other than the full byte count makes libcurl abort the transfer, which is
    // how a false from the Transfer stops it.
    return static_cast<Transfer*>(self)->on_header_line(std::string_view(data, size * n)) ? size * n : 0;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_chunk(data, size * n) ? size * n : 0;
}

// curl is null when libcurl cannot create a handle; download_model checks this before use. The
// Range header list is owned here and freed with the handle.
struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

}  // namespace

// Returns true when cancelled, false when the model file is in place, and error text otherwise.
// Each source resumes from whatever the partial file holds, so bytes from a failed source are kept
// for the next one.
std::expected<bool, std::string> download_model(const fs::path& models_dir, const std::function<bool()>& is_cancelled,
                                                 const ProgressCallback& on_progress, const DownloadOptions& options) {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path partial = models_dir / suffixed(".downloading");
    const fs::path model = models_dir / MODEL_FILE_NAME;
    const std::uint64_t expected = options.expected_size;

    // Only a partial file of exactly the model's size is a finished download.
    auto adopt = [&]() -> std::expected<bool, std::string> {
        std::error_code rename_ec;
        fs::rename(partial, model, rename_ec);
        if (rename_ec) return std::unexpected(rename_ec.message());
        on_progress(expected, expected);
        return false;
    };
    // A partial file that already has the expected size is renamed without any network access.
    if (size_of(partial) == expected) return adopt();

    http::global_init();
    CurlHandle handle;
    if (!handle.curl) return std::unexpected(std::string("failed to create the HTTP client"));
    CURL* c = handle.curl;
    char error_buffer[CURL_ERROR_SIZE];
    // Keeps libcurl from using signals for its time-outs, which is required when it runs outside
    // the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65'536L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Only http and https for the first request; redirect targets are limited by the caller's
    // list.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
    // Loopback addresses bypass any configured proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);

    std::string last_error;
    for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
        const std::size_t n = i + 1;
        Transfer t;
        t.partial = partial;
        // Read again for each source, because a previous source may have appended bytes before
        // failing.
        t.existing = size_of(partial).value_or(0);
        t.expected = expected;
        t.is_cancelled = &is_cancelled;
        t.on_progress = &on_progress;
        if (t.existing == expected) return adopt();

        // A fresh header list for each source; none is sent when the partial file is empty, so the
        // server answers with the whole file.
        if (handle.headers) curl_slist_free_all(handle.headers);
        handle.headers = nullptr;
        if (t.existing > 0)
            handle.headers = curl_slist_append(nullptr, fmt::format("Range: bytes={}-", t.existing).c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);
        curl_easy_setopt(c, CURLOPT_URL, options.endpoints[i].c_str());
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        error_buffer[0] = '\0';
        const CURLcode rc = curl_easy_perform(c);
        // The error buffer's detailed text is preferred; when libcurl left it empty, the generic
        // text for the code is used.
        const std::string client_error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
        // Closed before the file's size is read below, so that every written byte is counted.
        t.close_file();

        using Stop = Transfer::Stop;
        switch (t.stop) {
            case Stop::Cancelled: return true;
            case Stop::OpenFailed: return std::unexpected(t.error);
            case Stop::Range416:
                // After a 416 the held bytes cannot be resumed, so the partial file is removed and
                // the next source starts from zero.
                fs::remove(partial, ec);
                last_error = fmt::format(fmt::runtime(texts::SOURCE_HTTP_416), n);
                continue;
            case Stop::Status:
                last_error = fmt::format(fmt::runtime(texts::SOURCE_HTTP_STATUS), n, status_display(t.status));
                continue;
            case Stop::Mismatch:
                last_error = fmt::format(fmt::runtime(texts::SOURCE_SIZE_MISMATCH), n);
                continue;
            case Stop::WriteFailed:
                last_error = fmt::format(fmt::runtime(texts::SOURCE_FAILED), n,
                                         fmt::format(fmt::runtime(texts::DISK_WRITE_FAILED), t.error));
                continue;
            case Stop::None: break;
        }
        // An aborted body counts as an interrupted read, and no body at all counts as a failed
        // connection. The partial bytes stay either way.
        if (rc != CURLE_OK || !t.body_started) {
            last_error = t.body_started
                             ? fmt::format(fmt::runtime(texts::SOURCE_FAILED), n,
                                           fmt::format(fmt::runtime(texts::READ_INTERRUPTED), client_error))
                             : fmt::format(fmt::runtime(texts::SOURCE_CONNECT_FAILED), n, client_error);
            continue;
        }
        const std::uint64_t size = size_of(partial).value_or(0);
        // A short file moves on to the next source, which resumes from the new size; a file larger
        // than announced cannot be repaired by resuming, so it fails outright.
        if (size < t.total) {
            last_error = fmt::format(fmt::runtime(texts::SOURCE_SHORT), n, size, t.total);
            continue;
        }
        if (size > t.total) return std::unexpected(fmt::format(fmt::runtime(texts::DOWNLOAD_TOO_LARGE), size, t.total));
        fs::rename(partial, model, ec);
        if (ec) return std::unexpected(ec.message());
        return false;
    }
    // Only the last source's error is reported; with no endpoints, that text is empty.
    return std::unexpected(fmt::format(fmt::runtime(texts::ALL_SOURCES_FAILED), last_error));
}

}  // namespace corvane_desktop::translate_engine
