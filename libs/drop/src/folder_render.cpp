/*
 * Renders a selection of a sound into a folder. render_into_session checks the destination and
 * makes its folder. It then derives the output format, the base name and an optional origin
 * record, claims a free file name, and lets render_selection fill that file. The name is reserved
 * by an exclusive create before any audio is written, and it is removed again when the render
 * fails. Every failure becomes a DropError shown through the texts header.
 */
#include "quarn_drop/folder_render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quarn_audio/metadata.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_drop/folder_render_texts.hpp"

namespace quarn_drop {

namespace {

namespace fs = std::filesystem;
using quarn_audio::render::RenderError;

// The file name as UTF-8, or nothing when there is none ("..", a root) or it is not UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& p, bool stem) {
    // The file name of "/" is empty and that of "/a/.." is "..", so neither gives a name. A stem
    // drops the extension, but ".hidden" keeps its whole name.
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string text = stem ? name.stem().native() : name.native();
    if (!quarn_core::utf8::is_valid(text)) return std::nullopt;
    return text;
}

// True for C0 controls, DEL, the C1 controls up to U+009F and the three separators; U+00A0 and all
// other text pass unchanged.
bool replaced_in_name(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\';
}

// Creates `path` exclusively; true when it is ours now, false when the name is taken.
std::expected<bool, std::error_code> claim(const fs::path& path) {
    // O_EXCL fails when anything already stands at the name, a directory or a link to nothing
    // included, and it does not follow that link. The descriptor is closed at once, because the
    // empty file only holds the name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Any other error, such as a name that is too long, ends the search instead of trying the next
    // number.
    if (errno == EEXIST) return false;
    return std::unexpected(quarn_core::fd_io::last_error());
}

// The first free name of "{base}.wav", "{base}_2.wav", …, created empty.
std::expected<fs::path, std::error_code> claim_free_name(const fs::path& folder, const std::string& base) {
    // The loop has no bound: it stops at the first name claimed or at the first error. n == 1
    // carries no suffix, so the second name tried is "_2".
    for (std::uint64_t n = 1;; ++n) {
        const fs::path candidate = folder / (n == 1 ? fmt::format("{}.wav", base) : fmt::format("{}_{}.wav", base, n));
        auto claimed = claim(candidate);
        if (!claimed) return std::unexpected(claimed.error());
        if (*claimed) return candidate;
    }
}

}  // namespace

DropRenderOptions DropRenderOptions::from_args(bool export_mono, std::optional<float> speed,
                                               std::optional<float> pitch, std::optional<bool> linked,
                                               std::optional<bool> reverse) {
    DropRenderOptions o;
    // Absent values become 1.0 and are then clamped: a speed of 20 gives 8, and a pitch of 0.1
    // gives 0.25.
    o.speed = std::clamp(speed.value_or(1.0f), 0.01f, 8.0f);
    o.pitch = std::clamp(pitch.value_or(1.0f), 0.25f, 4.0f);
    o.linked = linked.value_or(true);
    o.channel_mode = export_mono ? 2 : 0;
    o.reverse = reverse.value_or(false);
    return o;
}

std::string DropError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, NoSessionFolder>) return std::string(texts::NO_SESSION_FOLDER);
            else if constexpr (std::is_same_v<E, AudioFolder>) return fmt::format(texts::AUDIO_FOLDER, e.path);
            else if constexpr (std::is_same_v<E, Render>) return fmt::format(texts::RENDER_FAILED, e.error.display());
            else if constexpr (std::is_same_v<E, Io>)
                return fmt::format(texts::IO_FAILED, quarn_core::io_error_text(e.error));
            else return std::string(texts::BAD_FILE_NAME);
        },
        v_);
}

quarn_audio::render::RenderFormat output_format(const quarn_ptsl::SessionInfo& destination,
                                                const DropRenderOptions& options) {
    quarn_audio::render::RenderFormat format{48000, 1, options.channel_mode};
    // The session's format is used only when it is both asked for and known. For example, 44100 Hz
    // at 16 bits gives rate 44100 with code 0, while 20 bits falls to code 1, the same as having
    // no session format.
    if (options.use_session_format && destination.format) {
        format.sample_rate = destination.format->sample_rate;
        switch (destination.format->bit_depth) {
        case 16: format.sample_format = 0; break;
        case 32: format.sample_format = 3; break;
        default: format.sample_format = 1; break;
        }
    }
    return format;
}

std::optional<std::string> base_name(const fs::path& source, double in_sec, double out_sec) {
    auto stem = utf8_file_name(source, true);
    if (!stem) return std::nullopt;
    // {:.3f} rounds to milliseconds: 0.0004 gives "0.000", and -0.25 keeps its sign as "-0.250".
    const std::string raw = fmt::format("{}__{:.3f}-{:.3f}", *stem, in_sec, out_sec);
    std::string out;
    out.reserve(raw.size());
    // The stem was checked as UTF-8 and the numbers are ASCII, so each step decodes one whole code
    // point. Kept code points are copied as their original bytes, and replaced ones become a
    // single "_", so the two-byte U+0085 gives one "_".
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t start = pos;
        const char32_t c = quarn_core::utf8::next(raw, pos);
        if (replaced_in_name(c)) out += '_';
        else out.append(raw, start, pos - start);
    }
    return out;
}

quarn_audio::render::BwfMetadata origin_record(const fs::path& source, std::uint32_t source_rate, double in_sec,
                                               double out_sec) {
    // Uses the full file name, extension included, unlike base_name.
    const std::string name = utf8_file_name(source, false).value_or(std::string(texts::UNKNOWN_NAME));
    quarn_audio::render::BwfMetadata bext;
    bext.description = fmt::format("{} [{:.3f}s - {:.3f}s]", name, in_sec, out_sec);
    bext.originator = std::string(texts::ORIGINATOR);
    bext.originator_reference = fmt::format("{} @ {:.3f}s", name, in_sec);
    // Counted at the source's rate: 0.5 s at 44100 Hz gives 22050, even when the output is written
    // at 48 kHz.
    bext.time_reference = quarn_audio::render::seconds_to_frames(in_sec, source_rate);
    return bext;
}

std::expected<RenderedClip, DropError> render_into_session(const fs::path& source,
                                                           const quarn_ptsl::SessionInfo& destination,
                                                           const DropRenderOptions& options, double in_sec,
                                                           double out_sec) {
    // Checked first, so an unknown folder leaves the disk untouched.
    if (destination.audio_dir_source == quarn_ptsl::AudioDirSource::Unknown)
        return std::unexpected(DropError::NoSessionFolder{});
    const fs::path& folder = destination.audio_dir;
    std::error_code ec;
    (void)fs::status(folder, ec);
    // ec is set only when the folder cannot be reached; an existing entry of any type skips
    // creation.
    if (ec) {
        ec.clear();
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(DropError::AudioFolder{quarn_core::utf8::sanitize(folder.native())});
    }
    const auto format = output_format(destination, options);
    auto base = base_name(source, in_sec, out_sec);
    // A bad name is found only after the folder is made, so an empty folder may remain.
    if (!base) return std::unexpected(DropError::BadFileName{});

    std::optional<quarn_audio::render::BwfMetadata> bext;
    if (options.write_bext) {
        auto props = quarn_audio::metadata::AudioFileProbe{}.probe(source);
        // When the probe fails or gives no rate, the rate is 0 and so is the time reference.
        const std::uint32_t rate = props ? props->sample_rate.value_or(0) : 0;
        bext = origin_record(source, rate, in_sec, out_sec);
    }

    auto claimed = claim_free_name(folder, *base);
    // A claim failure is reported as a render I/O error, so its text starts like any other render
    // failure.
    if (!claimed) return std::unexpected(DropError::Render{RenderError::Io{claimed.error()}});
    const fs::path& path = *claimed;
    auto summary = quarn_audio::render::render_selection(source, path, format, in_sec, out_sec, options.fade, bext,
                                                         nullptr, {options.speed, options.pitch, options.linked},
                                                         options.reverse);
    if (!summary) {
        // Removes the claimed file, which gives the name back.
        quarn_audio::render::cleanup(path);
        return std::unexpected(DropError::Render{std::move(summary.error())});
    }
    return RenderedClip{path, *summary, destination.audio_dir_source};
}

}  // namespace quarn_drop
