#include "corvane_desktop/request_json.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane_desktop::request {

namespace {

using Members = Json::object_t::Container;

// Builds the tree as the parser reports it. `open_` holds the containers being filled,
// innermost last; a container's address is stable while it is open because its parent
// gains no element until it closes.
class Builder final : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t& text) override {
        if (!std::isfinite(v)) return fail(fmt::format("number overflow parsing '{}'", text));
        return put(Json(v));
    }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        // Appended without looking for an earlier member of the same name.
        auto& members = static_cast<Members&>(*open_.back()->get_ptr<Json::object_t*>());
        members.emplace_back(std::move(k), Json());
        slot_ = &members.back().second;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

private:
    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    // Where the next value goes: the pending member, the open array, or the root.
    Json* place() {
        if (open_.empty()) return &root;
        if (open_.back()->is_array()) {
            auto& items = *open_.back()->get_ptr<Json::array_t*>();
            items.emplace_back();
            return &items.back();
        }
        return std::exchange(slot_, nullptr);
    }

    bool put(Json&& value) {
        *place() = std::move(value);
        return true;
    }

    bool open(Json&& container) {
        if (open_.size() >= MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
        Json* at = place();
        *at = std::move(container);
        open_.push_back(at);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<Json*> open_;
    Json* slot_ = nullptr;
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
    Builder builder;
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok || !builder.error.empty())
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : std::move(builder.error));
    return std::move(builder.root);
}

std::string too_long_text(std::size_t limit) { return fmt::format("longer than {} bytes", limit); }

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = static_cast<const Members&>(*object.get_ptr<const Json::object_t*>());
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

Json* member(Json& object, std::string_view key) {
    return const_cast<Json*>(member(static_cast<const Json&>(object), key));
}

}  // namespace corvane_desktop::request
