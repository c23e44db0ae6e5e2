/*
 * Writes and reads newline-framed text over raw descriptors. LineWriter sends each line whole
 * under its own lock. LineReader keeps one buffer in which start_ marks the unread line and
 * scanned_ marks how far it is known to hold no line feed. It reads 64 KiB at a time and, when
 * given a stop descriptor, waits on that and the input together.
 */
#include "line_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace corvane_desktop::host {

namespace {

constexpr std::size_t READ_CHUNK = 65536;

}  // namespace

void LineWriter::write_line(std::string_view line) {
    // The text is built before locking, so the lock covers only the writes. A short write carries
    // on from where it stopped, and any other failure drops the rest.
    std::string text(line);
    text += '\n';
    std::lock_guard lock(mu_);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool LineReader::wait_for_input() {
    if (stop_fd_ < 0) return true;
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
        if (errno != EINTR) return true;
    // Stop wins even when input is also ready.
    return !(fds[0].revents & POLLIN);
}

std::optional<LineReader::Line> LineReader::next() {
    while (true) {
        if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
            Line line;
            // With a cap of 4, "abcdefg" and its line feed come out marked too long with no text,
            // and the next line comes out as usual.
            line.too_long = skipping_ || nl - start_ > max_line_;
            if (!line.too_long) line.text.assign(buffer_, start_, nl - start_);
            if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
            start_ = scanned_ = nl + 1;
            skipping_ = false;
            return line;
        }
        // No whole line left: keep only the unfinished one, and nothing of one over the cap.
        if (skipping_ || buffer_.size() - start_ > max_line_) {
            skipping_ = true;
            buffer_.clear();
        } else {
            buffer_.erase(0, start_);
        }
        start_ = 0;
        scanned_ = buffer_.size();
        // The room a long line took goes back once it is gone.
        if (buffer_.capacity() > 4 * READ_CHUNK && buffer_.size() < READ_CHUNK) buffer_.shrink_to_fit();
        if (!eof_ && !wait_for_input()) {
            eof_ = true;
            skipping_ = false;
            buffer_.clear();
            scanned_ = 0;
        }
        if (eof_) {
            if (!skipping_ && buffer_.empty()) return std::nullopt;
            // The unfinished last line comes out as it is. After skipping, it comes out as an
            // empty line marked too long.
            Line line{std::exchange(buffer_, std::string()), std::exchange(skipping_, false)};
            scanned_ = 0;
            return line;
        }
        const std::size_t had = buffer_.size();
        // Grown here, geometrically: this library's resize_and_overwrite grows only to the
        // size asked for.
        if (buffer_.capacity() < had + READ_CHUNK) buffer_.reserve(std::max(2 * buffer_.capacity(), had + READ_CHUNK));
        ssize_t n = 0;
        buffer_.resize_and_overwrite(had + READ_CHUNK, [&](char* p, std::size_t) {
            n = ::read(fd_, p + had, READ_CHUNK);
            return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) eof_ = true;
    }
}

}  // namespace corvane_desktop::host
