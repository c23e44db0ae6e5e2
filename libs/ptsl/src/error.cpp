/*
 * Formats and classifies the client's errors. PtslError::display builds user text from the texts
 * templates, and debug builds a structured form with quoted fields that tests compare against;
 * both visit the error variant through Overload. to_error reads a response's error JSON and picks
 * its first non-warning item. CommandStatus maps header status numbers to kinds, and is_link_error
 * separates broken-connection errors from command refusals.
 */
#include "quarn_ptsl/error.hpp"

#include <fmt/format.h>

#include "answer_reader.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/white_space.hpp"
#include "quarn_ptsl/ptsl_texts.hpp"

namespace quarn_ptsl {

namespace {

// Merges the lambdas into one visitor, so std::visit picks the overload by alternative type. If an
// alternative has no lambda, the code fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

// Prints milliseconds as seconds with trailing zeros cut: 1000 gives "1s", 1500 gives "1.5s" and
// 1050 gives "1.05s".
std::string format_duration(Duration d) {
    const auto ms = d.count();
    const auto secs = ms / 1000;
    auto frac = ms % 1000;
    if (frac == 0) return fmt::format("{}s", secs);
    // Zero-padding to three digits keeps each digit's place value: 50 becomes "050" and then "05".
    std::string digits = fmt::format("{:03}", frac < 0 ? -frac : frac);
    while (digits.back() == '0') digits.pop_back();
    // The minus sign is added by hand only when secs is 0, because secs already carries it
    // otherwise. So -500 gives "-0.5s" and -1500 gives "-1.5s".
    return fmt::format("{}{}.{}s", ms < 0 && secs == 0 ? "-" : "", secs, digits);
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = quarn_core::utf8::next(text, pos);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else quarn_core::utf8::append(out, c);
        }
    }
    out += '"';
    return out;
}

std::string status_code_name(int code) {
    static constexpr std::string_view NAMES[] = {
        "OK",        "CANCELLED",          "UNKNOWN",      "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
        "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
        "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",      "UNAVAILABLE",      "DATA_LOSS",  "UNAUTHENTICATED"};
    // Codes are indexed in gRPC status-code order; a code outside the table, such as 42, prints as
    // "CODE(42)".
    if (code >= 0 && static_cast<std::size_t>(code) < std::size(NAMES)) return std::string(NAMES[code]);
    return fmt::format("CODE({})", code);
}

std::string PtslError::display() const {
    return std::visit(
        Overload{
            [](const BadEndpoint& e) { return fmt::format(fmt::runtime(texts::BAD_ENDPOINT), e.text); },
            [](const ConnectFailed& e) { return fmt::format(fmt::runtime(texts::CONNECT_FAILED), e.text); },
            [](const Timeout& e) { return fmt::format(fmt::runtime(texts::TIMEOUT), format_duration(e.after)); },
            [](const Rpc& e) {
                return fmt::format(fmt::runtime(texts::RPC), fmt::format("{}: {}", status_code_name(e.code), e.message));
            },
            [](const Command& e) {
                // An empty message gives an empty suffix, so the COMMAND template receives ""
                // instead of a message phrase.
                std::string message =
                    e.message.empty() ? std::string() : fmt::format(fmt::runtime(texts::COMMAND_MESSAGE), e.message);
                return fmt::format(fmt::runtime(texts::COMMAND), e.kind, message);
            },
            [](const NoOpenedSession&) { return std::string(texts::NO_OPENED_SESSION); },
            [](const BadResponse& e) { return fmt::format(fmt::runtime(texts::BAD_RESPONSE), e.text); },
        },
        v_);
}

std::string PtslError::debug() const {
    return std::visit(
        Overload{
            [](const BadEndpoint& e) { return fmt::format("BadEndpoint({})", debug_quote(e.text)); },
            [](const ConnectFailed& e) { return fmt::format("ConnectFailed({})", debug_quote(e.text)); },
            [](const Timeout& e) { return fmt::format("Timeout({})", format_duration(e.after)); },
            [](const Rpc& e) {
                return fmt::format("Rpc(Status {{ code: {}, message: {} }})", status_code_name(e.code),
                                   debug_quote(e.message));
            },
            [](const Command& e) {
                return fmt::format("Command {{ kind: {}, message: {} }}", debug_quote(e.kind), debug_quote(e.message));
            },
            [](const NoOpenedSession&) { return std::string("NoOpenedSession"); },
            [](const BadResponse& e) { return fmt::format("BadResponse({})", debug_quote(e.text)); },
        },
        v_);
}

// Connect, timeout and RPC failures always count as link errors. A Command error counts only when
// its message contains both "RegisterConnection" and "first". BadEndpoint, NoOpenedSession and
// BadResponse never count.
bool PtslError::is_link_error() const {
    if (is<ConnectFailed>() || is<Timeout>() || is<Rpc>()) return true;
    if (const auto* c = as<Command>())
        return c->message.find("RegisterConnection") != std::string::npos && c->message.find("first") != std::string::npos;
    return false;
}

// Statuses 0 to 2 are in progress, 3 is completed and 4 is failed. Any other number keeps its
// value, so debug prints it, for example "Unknown(7)".
CommandStatus CommandStatus::from(std::int32_t status) {
    switch (status) {
        case 3: return {Kind::Completed, status};
        case 4: return {Kind::Failed, status};
        case 0:
        case 1:
        case 2: return {Kind::InProgress, status};
        default: return {Kind::Unknown, status};
    }
}

std::string CommandStatus::debug() const {
    switch (kind) {
        case Kind::Completed: return "Completed";
        case Kind::Failed: return "Failed";
        case Kind::InProgress: return "InProgress";
        case Kind::Unknown: break;
    }
    return fmt::format("Unknown({})", value);
}

namespace error {

// Blank or unreadable error text yields nothing, which leaves the decision to the header status.
// Warning items are skipped, and the first non-warning item decides. PT_NoOpenedSession maps to
// its own variant, and any other type becomes a Command error carrying the item's type and
// message.
std::optional<PtslError> to_error(std::string_view error_json) {
    if (quarn_core::white_space::trim(error_json).empty()) return std::nullopt;
    struct Item {
        std::string type;
        std::string message;
        bool is_warning = false;
    };
    using answer::Doc;
    using answer::Value;
    namespace sj = answer::sj;
    auto read_item = [](const Doc& doc, const Value& v) -> std::expected<Item, std::string> {
        Item item;
        auto r = sj::record(doc, v, "struct CommandErrorItem",
                            {answer::text(doc, "command_error_type", item.type),
                             answer::text(doc, "command_error_message", item.message),
                             answer::boolean(doc, "is_warning", item.is_warning)});
        if (!r) return std::unexpected(std::move(r.error()));
        return item;
    };
    auto items = answer::parse(error_json, [&](const Doc& doc, const Value& root) -> std::expected<std::vector<Item>, std::string> {
        std::vector<Item> out;
        auto r = sj::record(doc, root, "struct ResponseErrorEnvelope", {answer::array(doc, "errors", out, read_item)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    });
    // An error text that cannot be read says nothing; the status decides.
    if (!items) return std::nullopt;
    for (auto& item : *items) {
        if (item.is_warning) continue;
        if (item.type == "PT_NoOpenedSession") return PtslError::NoOpenedSession{};
        return PtslError::Command{std::move(item.type), std::move(item.message)};
    }
    return std::nullopt;
}

}  // namespace error

}  // namespace quarn_ptsl
