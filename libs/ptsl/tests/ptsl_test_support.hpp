// Shared helpers of the scripting client's tests: a stand-in service per test and a reader of
// the protocol's wire form, to see which fields a request really carried.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_ptsl.hpp"
#include "quarn_ptsl/client.hpp"

namespace quarn_ptsl::test {

using fake::FakePtsl;
using fake::Reply;
using namespace std::chrono_literals;

// The top-level fields of a protocol message as written: (tag, payload) for length-delimited
// fields, (tag, varint as text) for varints.
inline std::vector<std::pair<int, std::string>> wire_fields(const std::string& raw) {
    std::vector<std::pair<int, std::string>> out;
    std::size_t i = 0;
    auto varint = [&]() {
        std::uint64_t v = 0;
        for (int shift = 0; i < raw.size(); shift += 7) {
            auto b = static_cast<unsigned char>(raw[i++]);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        return v;
    };
    while (i < raw.size()) {
        const auto key = varint();
        const int tag = static_cast<int>(key >> 3);
        if ((key & 7) == 0) {
            out.emplace_back(tag, std::to_string(varint()));
        } else if ((key & 7) == 2) {
            const auto len = static_cast<std::size_t>(varint());
            out.emplace_back(tag, raw.substr(i, len));
            i += len;
        } else {
            ADD_FAILURE() << "unexpected wire type " << (key & 7);
            break;
        }
    }
    return out;
}

inline std::vector<int> tags(const std::vector<std::pair<int, std::string>>& fields) {
    std::vector<int> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
}

// A port on [::1] where nothing listens.
inline int closed_port() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin6_port);
}

class WithFake : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = FakePtsl::start();
        ASSERT_TRUE(fake_) << "the stand-in service cannot listen on [::1]";
    }

    PtslClient connect(Duration timeout = 5s) {
        auto client = PtslClient::connect(fake_->endpoint(), timeout);
        if (!client) throw std::runtime_error("connect failed: " + client.error().debug());
        fake_->clear_requests();
        return std::move(*client);
    }

    std::unique_ptr<FakePtsl> fake_;
};

}  // namespace quarn_ptsl::test
