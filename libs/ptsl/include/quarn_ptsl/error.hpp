// The errors of the scripting client, the reading of an answer's status, and the reader of
// the answer's error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn_ptsl {

using Duration = std::chrono::milliseconds;

// "8s", "1.5s", "0.25s": seconds with as many decimals as the milliseconds need.
std::string format_duration(Duration d);

// A text in double quotes with quotes, backslashes and control characters escaped
// ("a\"b", "tab\there", "\u{1b}"); invalid UTF-8 bytes become U+FFFD.
std::string debug_quote(std::string_view text);

// The name of a gRPC status code as gRPC writes it ("UNAVAILABLE"); "CODE(n)" for others.
std::string status_code_name(int code);

class PtslError {
public:
    struct BadEndpoint {
        std::string text;
    };
    struct ConnectFailed {
        std::string text;
    };
    struct Timeout {
        Duration after;
    };
    struct Rpc {
        int code = 0;  // grpc::StatusCode
        std::string message;
    };
    struct Command {
        std::string kind;
        std::string message;
    };
    struct NoOpenedSession {};
    struct BadResponse {
        std::string text;
    };
    using Variant = std::variant<BadEndpoint, ConnectFailed, Timeout, Rpc, Command, NoOpenedSession, BadResponse>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    PtslError(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const { return v_; }
    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(v_);
    }
    template <typename V>
    const V* as() const {
        return std::get_if<V>(&v_);
    }

    // The text the front end shows.
    std::string display() const;
    // The variant's name with its payload, for the diagnostic log: Timeout(8s),
    // ConnectFailed("..."), Command { kind: "X", message: "" }, NoOpenedSession.
    std::string debug() const;
    // The link to the workstation is broken and a kept client must not be used again.
    bool is_link_error() const;

private:
    Variant v_;
};

// The status of an answer's header, named only in errors.
struct CommandStatus {
    enum class Kind { Completed, Failed, InProgress, Unknown };
    Kind kind = Kind::InProgress;
    std::int32_t value = 0;  // the raw status, shown for Unknown

    static CommandStatus from(std::int32_t status);
    // "Completed", "Failed", "InProgress", "Unknown(7)".
    std::string debug() const;
};

namespace error {

// The error an answer's error text carries: the first item that is not a warning. Nothing
// for a blank text, a text that is not an error envelope, or warnings only.
std::optional<PtslError> to_error(std::string_view error_json);

}  // namespace error

}  // namespace quarn_ptsl
