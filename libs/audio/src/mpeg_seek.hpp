// Seeking in raw MPEG audio files (the "mp3" container). Such a file has no index: the
// decoding library finds a time by reading and packetising every frame from the start (its
// generic search), which made a start late in a long MP3 several times slower than a start at
// its beginning. Here the library's own MPEG audio frame parser runs over the file's bytes
// instead, which is several times cheaper and counts frames exactly as the demuxer does; the
// frame found is handed to the demuxer as an index entry, from which its search then has one
// frame to read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "media_file.hpp"

namespace quarn_audio::mpeg_seek {

// Before a seek to `ts` (in the track's time base) in a freshly opened file: indexes the last
// frame that starts at or before `ts`. Does nothing for other containers, or when the frames
// cannot be followed (the seek then searches as the library does). Reads the first packet,
// so a seek must follow; when that seek fails the reader no longer stands at the beginning.
void add_seek_point(media_file::MediaFile& file, const std::filesystem::path& path, std::int64_t ts);

}  // namespace quarn_audio::mpeg_seek
