/*
 * Turns a catalogue key into a file path for playback. The key's volume must be registered, online
 * and mounted, and its relative path must stay inside the volume before it is joined to the mount
 * point.
 */
#include "quarn_core/playback.hpp"

#include <fmt/format.h>

#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core::playback {

namespace {
// Returns true for a path that starts with '/' or that has any slash-separated segment equal to
// "..". For example, "a/../b" splits into "a", ".." and stops there.
bool escapes_volume(std::string_view rel) {
    if (rel.starts_with('/')) return true;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (rel.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

Result<std::filesystem::path> resolve_playback_path(Repository& repo, const StableId& id) {
    auto vol = QC_TRY(repo.get_volume(id.volume_uuid));
    if (!vol) return std::unexpected(Error::not_found(fmt::format("卷未注册：{}", id.volume_uuid)));
    if (!vol->is_online)
        return std::unexpected(Error::volume(fmt::format("卷离线，无法播放：{}（{}）", vol->label, id.volume_uuid)));
    if (!vol->mount_point) return std::unexpected(Error::volume(fmt::format("卷未挂载：{}", id.volume_uuid)));
    if (escapes_volume(id.rel_path))
        return std::unexpected(Error::volume(fmt::format("路径越出卷：{}", id.rel_path)));
    std::filesystem::path p(*vol->mount_point);
    return p / utf8::to_native(id.rel_path);
}

}  // namespace quarn_core::playback
