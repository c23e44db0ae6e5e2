#include "corvane_desktop/host/origin.hpp"

#include <glib.h>

#include <memory>

namespace corvane_desktop::host {

std::optional<std::string> origin_of(std::string_view url) {
    std::string text(url);
    GError* error = nullptr;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error),
                                                      &g_uri_unref);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (!scheme || !host || !*host) return std::nullopt;
    std::unique_ptr<char, decltype(&g_free)> lower_scheme(g_ascii_strdown(scheme, -1), &g_free);
    std::unique_ptr<char, decltype(&g_free)> lower_host(g_ascii_strdown(host, -1), &g_free);
    std::string s(lower_scheme.get());
    if (s != "http" && s != "https") return std::nullopt;
    std::string out = s + "://";
    std::string h(lower_host.get());
    // GUri returns IPv6 literals without brackets, so a colon in the host marks one and the
    // brackets are put back.
    const bool ipv6 = h.find(':') != std::string::npos;
    if (ipv6) out += '[';
    out += h;
    if (ipv6) out += ']';
    int port = g_uri_get_port(uri.get());
    int default_port = s == "https" ? 443 : 80;
    if (port > 0 && port != default_port) {
        out += ':';
        out += std::to_string(port);
    }
    return out;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto oa = origin_of(a);
    // Checking oa first keeps two URLs that both lack an origin from comparing equal.
    return oa && oa == origin_of(b);
}

}  // namespace corvane_desktop::host
