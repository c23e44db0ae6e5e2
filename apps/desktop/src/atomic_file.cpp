#include "corvane_desktop/atomic_file.hpp"

#include "quarn_core/atomic_file.hpp"

namespace corvane_desktop::atomic_file {

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view bytes,
                                       const std::function<bool()>& before_rename) {
    auto r = quarn_core::atomic_file::replace(path, bytes, before_rename);
    if (!r) return std::unexpected(r.error().message());
    return {};
}

}  // namespace corvane_desktop::atomic_file
