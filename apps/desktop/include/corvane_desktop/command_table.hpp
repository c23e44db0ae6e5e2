// The command list's entries and the builders that make them. An entry pairs a command
// name and mode with its typed parameters and, once its subsystem exists, the function:
//
//   sync_cmd("set_pref", commands::set_pref, Req<std::string>{"key"}, Req<std::string>{"value"})
//
// for `std::expected<void, std::string> set_pref(const CommandContext&, std::string key,
// std::string value)`.
// The function's parameter types must be the declared types (Opt<T> gives std::optional<T>),
// which the builder checks at compile time; conversion from the payload is generic. An entry
// built with `pending` in place of the function documents the command but is not registered:
// calls to it are answered as for an unknown name.
//
// A function may return void (null), any value with a JSON conversion, or std::expected of
// either with an error that is a text or a quarn_core::Error (its display text).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/command_args.hpp"
#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/json.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "quarn_core/model.hpp"

namespace corvane_desktop {

// The result of a call: its JSON value, or the error text the front end receives.
using Answer = std::expected<Json, std::string>;
// The arguments as delivered: a JSON value (normally an object), or a raw byte body.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// What a command function receives besides its arguments.
struct CommandContext {
    AppState& state;
    host::AppHandle app;
};

enum class Mode { Sync, Async };

template <typename T>
struct Req {
    using value_type = T;
    using arg_type = T;
    static constexpr bool optional = false;
    std::string_view key;
};

// Absent or null: not given.
template <typename T>
struct Opt {
    using value_type = std::optional<T>;
    using arg_type = T;
    static constexpr bool optional = true;
    std::string_view key;
};

struct ParamInfo {
    std::string_view key;
    std::string_view type;
    bool optional = false;
};

// Converts the payload and runs the function; the answer of the call.
using Invoker = std::function<Answer(const CommandContext&, const Payload&, std::string_view command)>;

struct CommandEntry {
    std::string_view name;
    Mode mode = Mode::Sync;
    std::vector<ParamInfo> params;
    Invoker invoke;  // empty: not registered yet

    bool registered() const { return static_cast<bool>(invoke); }
};

struct Pending {};
inline constexpr Pending pending{};

namespace detail {

template <typename F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <typename R, typename... A>
struct FnTraits<R (*)(const CommandContext&, A...)> {
    using args = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct FnTraits<R(const CommandContext&, A...)> : FnTraits<R (*)(const CommandContext&, A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(const CommandContext&, A...) const> : FnTraits<R (*)(const CommandContext&, A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(const CommandContext&, A...)> : FnTraits<R (*)(const CommandContext&, A...)> {};

inline std::string error_text(const std::string& e) { return e; }
inline std::string error_text(std::string_view e) { return std::string(e); }
inline std::string error_text(const quarn_core::Error& e) { return e.display(); }

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <typename T>
Answer to_answer(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (is_expected<V>::value) {
        if (!value) return std::unexpected(error_text(value.error()));
        if constexpr (std::is_void_v<typename V::value_type>) return Json(nullptr);
        else return Json(std::move(*value));
    } else {
        return Json(std::forward<T>(value));
    }
}

// The payload's members by key, for the parameters of one call. A payload of many members
// (outside input can send thousands) is indexed once; a small one is searched directly.
// A key given twice yields its last value.
class PayloadMembers {
public:
    explicit PayloadMembers(const Payload& payload);
    const Json* find(std::string_view key) const;

private:
    const Json* object_ = nullptr;
    std::unordered_map<std::string_view, const Json*> index_;
};

// Reads one parameter; on failure `error` holds the call's answer.
template <typename P>
bool take(const Payload& payload, const PayloadMembers& members, std::string_view command, const P& param,
          std::optional<typename P::value_type>& out, std::string& error) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
        error = args::invalid_args(param.key, command, args::bytes_payload(command, param.key));
        return false;
    }
    const Json* value = members.find(param.key);
    if constexpr (P::optional) {
        if (!value || value->is_null()) {
            out.emplace(std::nullopt);
            return true;
        }
    } else if (!value) {
        error = args::invalid_args(param.key, command, args::missing_key(command, param.key));
        return false;
    }
    auto converted = ArgTraits<typename P::arg_type>::from_json(*value);
    if (!converted) {
        error = args::invalid_args(param.key, command, converted.error());
        return false;
    }
    out.emplace(std::move(*converted));
    return true;
}

template <typename Fn, typename... P>
Invoker make_invoker(Fn fn, std::tuple<P...> params) {
    return [fn = std::move(fn), params = std::move(params)](const CommandContext& ctx, const Payload& payload,
                                                            std::string_view command) -> Answer {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
            std::tuple<std::optional<typename P::value_type>...> values;
            std::string error;
            const PayloadMembers members(payload);
            // In declared order; the first parameter that fails ends the call.
            bool ok = (take(payload, members, command, std::get<I>(params), std::get<I>(values), error) && ...);
            if (!ok) return std::unexpected(std::move(error));
            using R = decltype(fn(ctx, std::move(*std::get<I>(values))...));
            if constexpr (std::is_void_v<R>) {
                fn(ctx, std::move(*std::get<I>(values))...);
                return Json(nullptr);
            } else {
                return to_answer(fn(ctx, std::move(*std::get<I>(values))...));
            }
        }(std::index_sequence_for<P...>{});
    };
}

template <typename Fn, typename... P>
CommandEntry make_entry(std::string_view name, Mode mode, Fn fn, P... params) {
    CommandEntry e{name, mode, {ParamInfo{params.key, ArgTypeName<typename P::arg_type>::value, P::optional}...}, {}};
    if constexpr (!std::is_same_v<Fn, Pending>) {
        static_assert(std::is_same_v<typename FnTraits<Fn>::args, std::tuple<typename P::value_type...>>,
                      "command function parameters must match the declared arguments");
        e.invoke = make_invoker(std::move(fn), std::tuple<P...>{params...});
    }
    return e;
}

}  // namespace detail

template <typename Fn, typename... P>
CommandEntry sync_cmd(std::string_view name, Fn fn, P... params) {
    return detail::make_entry(name, Mode::Sync, std::move(fn), params...);
}

template <typename Fn, typename... P>
CommandEntry async_cmd(std::string_view name, Fn fn, P... params) {
    return detail::make_entry(name, Mode::Async, std::move(fn), params...);
}

// A command of the video feature, which this edition does not contain: every call, with any
// payload, answers the fixed error.
inline CommandEntry video_cmd(std::string_view name) {
    return CommandEntry{name, Mode::Sync, {}, [](const CommandContext&, const Payload&, std::string_view) -> Answer {
                            return std::unexpected(std::string(VIDEO_UNAVAILABLE));
                        }};
}

}  // namespace corvane_desktop
