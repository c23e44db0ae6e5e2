// A long text of which only the beginning can be read: the rest of its address range is
// reserved without access, so code that reads past the readable part crashes the test.
// Shows that a function does no more than a bounded amount of work on a huge input without
// making the input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace quarn_core::testing {

class GuardedText {
public:
    // `size` bytes in all; the first `readable` (rounded up to whole pages) repeat `pattern`.
    GuardedText(std::size_t size, std::size_t readable, std::string_view pattern) : size_(size) {
        void* p = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        data_ = static_cast<char*>(p);
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        readable_ = std::min(size_, (readable + page - 1) / page * page);
        if (::mprotect(data_, readable_, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect failed");
        for (std::size_t i = 0; i < readable_; ++i) data_[i] = pattern[i % pattern.size()];
    }
    ~GuardedText() { ::munmap(data_, size_); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    std::string_view view() const { return {data_, size_}; }
    // The readable beginning.
    std::string_view readable() const { return {data_, readable_}; }

private:
    char* data_ = nullptr;
    std::size_t size_;
    std::size_t readable_ = 0;
};

}  // namespace quarn_core::testing
