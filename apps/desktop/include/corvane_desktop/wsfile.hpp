// The sealed marks backup file: the signature "XEVMARK" and the byte 0x01, a 12-byte nonce
// from the system's random source, the AES-256-GCM ciphertext of the document (no
// associated data) and the 16-byte tag, 36 bytes more than the document. Data without the
// signature is taken as the plain document.
//
// The key is the setting "marks_backup_key" of prefs.json (64 hexadecimal digits); absent
// or null means the built-in key, so that every installation opens every other one's files.
// Sealing and opening build the key on their own stack, wipe it before they return, and
// never put its value into a message.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/json.hpp"

namespace corvane_desktop::wsfile {

inline constexpr std::string_view SIGNATURE{"XEVMARK\x01", 8};
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
// Bytes a sealed file has beyond its document.
inline constexpr std::size_t OVERHEAD = SIGNATURE.size() + NONCE_SIZE + TAG_SIZE;

// The key setting as prefs.json holds it, whatever its JSON type.
using KeySetting = std::optional<Json>;

// The sealed bytes, or a message for the user.
std::expected<std::string, std::string> seal(std::string_view doc, const KeySetting& key = std::nullopt);
// The document's bytes (data without the signature unchanged), or a message for the user.
std::expected<std::string, std::string> open(std::string_view data, const KeySetting& key = std::nullopt);

}  // namespace corvane_desktop::wsfile
