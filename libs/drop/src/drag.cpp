/*
 * Starts a system file drag. start_file_drag checks every path and makes it canonical, then hands
 * the files, a preview image and the end callback to the DragSource. Each failure comes back as a
 * DragError whose display text comes from drag_texts. When no preview is given, the PNG from
 * builtin_preview is dragged.
 */
#include "quarn_drop/drag.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "quarn_drop/drag_texts.hpp"

namespace quarn_drop::drag {

namespace {

// Signature, header (1 x 1, 8 bits, RGBA), one zlib chunk holding the single filtered
// scan line of zeros, end.
constexpr std::array<std::uint8_t, 67> BUILTIN_PNG = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,                                      //
    0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  //
    0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89,                    //
    0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00,  //
    0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4,                                      //
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

}  // namespace

// NotFound, Canonicalize and StartFailed fill the {} of their template with `detail`, which is the
// path or the source's refusal text.
std::string DragError::display() const {
    switch (kind) {
        case Kind::Unsupported: return std::string(drag_texts::UNSUPPORTED);
        case Kind::NoFiles: return std::string(drag_texts::NO_FILES);
        case Kind::NotFound: return fmt::format(fmt::runtime(drag_texts::NOT_FOUND), detail);
        case Kind::Canonicalize: return fmt::format(fmt::runtime(drag_texts::CANONICALIZE), detail);
        case Kind::StartFailed: return fmt::format(fmt::runtime(drag_texts::START_FAILED), detail);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

std::span<const std::uint8_t> builtin_preview() { return BUILTIN_PNG; }

std::expected<void, DragError> start_file_drag(DragSource* source, const std::vector<std::string>& paths,
                                               std::optional<std::vector<std::uint8_t>> preview, EndCallback on_end) {
    if (!source) return std::unexpected(DragError{DragError::Kind::Unsupported, {}});
    if (paths.empty()) return std::unexpected(DragError{DragError::Kind::NoFiles, {}});
    std::vector<std::filesystem::path> files;
    files.reserve(paths.size());
    // Every path is checked before the source is called, so one missing file among many starts no
    // drag at all.
    for (const auto& p : paths) {
        struct ::stat st{};
        // stat follows links, so a link to nothing counts as not found.
        if (::stat(p.c_str(), &st) != 0) return std::unexpected(DragError{DragError::Kind::NotFound, p});
        std::error_code ec;
        auto resolved = std::filesystem::canonical(p, ec);
        if (ec) return std::unexpected(DragError{DragError::Kind::Canonicalize, p});
        files.push_back(std::move(resolved));
    }
    // The span points into `preview`, which ends with this call, so a source that keeps the image
    // must copy it during start.
    std::span<const std::uint8_t> image = preview ? std::span<const std::uint8_t>(*preview) : builtin_preview();
    if (auto started = source->start(files, image, std::move(on_end)); !started)
        return std::unexpected(DragError{DragError::Kind::StartFailed, std::move(started.error())});
    return {};
}

}  // namespace quarn_drop::drag
