/*
 * Builds the JSON payloads for file-drag events and turns a dropped text/uri-list into local file
 * paths. Both payload builders share the {"position": {"x", "y"}} shape. Only paths_from_uri_list
 * calls into GLib.
 */
#include "corvane_desktop/host/file_drop.hpp"

#include <glib.h>

#include <cstring>

namespace corvane_desktop::host::file_drop {

Json position_payload(int x, int y) { return Json{{"position", Json{{"x", x}, {"y", y}}}}; }

Json drop_payload(const std::vector<std::string>& paths, int x, int y) {
    Json payload = Json{{"paths", paths}};
    payload["position"] = Json{{"x", x}, {"y", y}};
    return payload;
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
    std::vector<std::string> paths;
    std::string owned(text);
    // The copy supplies the NUL terminator that a string_view does not promise. The `uri && *uri`
    // test below also covers a null result, which yields no paths.
    gchar** uris = g_uri_list_extract_uris(owned.c_str());
    for (gchar** uri = uris; uri && *uri; ++uri) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        // A file on another machine is no path here.
        if (path && (!host || std::strcmp(host, "localhost") == 0)) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace corvane_desktop::host::file_drop
