// Recognising vendor boiler-plate in descriptions: rights notices, web and e-mail
// addresses, lists of recording formats ("48kHz 24bit") and marketing openers.
// Pure text functions; the import cleans every embedded description with them and the
// cleaning commands apply the same tests to the catalogue.
//
// Lower-casing here is ASCII only, so byte positions found in a lower-cased copy index the
// input directly. Trimming removes Unicode White_Space.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::maintenance {

// True when the description is worthless: empty, boiler-plate, a bare format list, mostly
// symbols, or too short to mean anything.
bool is_vendor_garbage_description(std::string_view text);

// True when the text, with ASCII digits deleted, splits into nothing but format words
// ("k", "hz", "khz", "bit", "ch", "wav", "rate", "sample", ...), or into nothing at all.
bool is_tech_spec_only(std::string_view text);

// The description with its vendor tail (rights notice, web or e-mail address, trailing
// format segments) cut off and trimmed; nothing when no text is left.
std::optional<std::string> strip_vendor_tail(std::string_view text);

}  // namespace quarn_core::maintenance
