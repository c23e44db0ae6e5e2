// Starting a file drag out of the window: the files are checked and resolved here, the
// drag itself belongs to a replaceable drag source (GTK in the window, a fake in tests).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_drop::drag {

// Called once, on the main thread, when a started drag ends: true when nothing took the
// drop (cancelled or failed), false when it was dropped.
using EndCallback = std::move_only_function<void(bool cancelled)>;

// The platform's file drag: one item per file, copy as the only operation, the image as
// each item's picture, items sliding back when nothing takes them. Main thread only.
class DragSource {
public:
    virtual ~DragSource() = default;
    // Takes the drag over and answers at once; `on_end` is called when it ends, and never
    // when this fails. The error is the source's own message.
    virtual std::expected<void, std::string> start(const std::vector<std::filesystem::path>& files,
                                                   std::span<const std::uint8_t> image, EndCallback on_end) = 0;
};

struct DragError {
    enum class Kind { Unsupported, NoFiles, NotFound, Canonicalize, StartFailed };
    Kind kind;
    std::string detail;  // the path, or the drag source's message

    std::string display() const;
};

// The picture of a drag without a preview: a 67-byte PNG of one fully transparent pixel.
std::span<const std::uint8_t> builtin_preview();

// Checks the paths (each must exist, links followed, and resolve to an absolute path), then
// hands the resolved paths, the preview (or the built-in one) and `on_end` to `source`. No
// source means the platform has no file drag. Main thread only.
std::expected<void, DragError> start_file_drag(DragSource* source, const std::vector<std::string>& paths,
                                               std::optional<std::vector<std::uint8_t>> preview, EndCallback on_end);

}  // namespace quarn_drop::drag
