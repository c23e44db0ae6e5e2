// Line framing over raw descriptors for the protocol front doors.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::host {

// Whole lines to one descriptor; lines from different threads never interleave. Write
// errors are ignored: a reader that went away cannot be told.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void write_line(std::string_view line);

private:
    int fd_;
    std::mutex mu_;
};

// Lines from one descriptor, without their line feed (and a carriage return before it).
// A line longer than the cap is read past without being kept: it comes out as a line
// marked too long, and the lines after it come out as usual. Once `stop_fd` (when given)
// is readable, the input counts as ended wherever it stands: the whole lines already read
// still come out, an unfinished one is dropped.
class LineReader {
public:
    struct Line {
        std::string text;
        bool too_long = false;
    };

    LineReader(int fd, std::size_t max_line, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd), max_line_(max_line) {}
    // The next line; nothing at end of input.
    std::optional<Line> next();

private:
    // Waits until the input can be read; false once `stop_fd_` says stop.
    bool wait_for_input();

    int fd_;
    int stop_fd_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins in buffer_
    std::size_t scanned_ = 0;  // buffer_ holds no line feed between start_ and here
    bool skipping_ = false;    // inside a line over the cap, of which nothing is kept
    bool eof_ = false;
};

}  // namespace corvane_desktop::host
