/*
 * Decides whether an operation is in the granted list, and builds the application configuration.
 * When no page URL is given, the configuration resolves the main window's page against the
 * development URL by keeping the base's folder.
 */
#include "corvane_desktop/app_config.hpp"

#include <algorithm>

namespace corvane_desktop::app_config {

bool is_granted(std::string_view operation) {
    return std::find(GRANTED_OPERATIONS.begin(), GRANTED_OPERATIONS.end(), operation) != GRANTED_OPERATIONS.end();
}

std::string resolve_page(std::string_view base, std::string_view page) {
    // Keep the base's folder: everything up to the last '/' of its path.
    auto scheme_end = base.find("://");
    auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // Cutting off the query and fragment first stops a '/' inside them from being taken as the
    // folder's end.
    base = base.substr(0, std::min(base.find_first_of("?#", authority), base.size()));
    auto path_start = base.find('/', authority);
    std::string out = path_start == std::string_view::npos ? std::string(base) + "/"
                                                           : std::string(base.substr(0, base.rfind('/') + 1));
    out += page;
    return out;
}

AppConfig build(std::string page_url) {
    AppConfig config;
    config.url = page_url.empty() ? resolve_page(DEV_URL, config.main_window.page) : std::move(page_url);
    return config;
}

}  // namespace corvane_desktop::app_config
