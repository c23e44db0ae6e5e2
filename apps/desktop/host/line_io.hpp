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
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line; nothing at end of input.
    std::optional<std::string> next();

private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace corvane_desktop::host
