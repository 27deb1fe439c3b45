// Counting and walking UTF-8 text the way the system measures text: lengths in UTF-16 code
// units, so that a limit means the same on every platform. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zm {

// The length of utf8 in UTF-16 code units: 2 for a character outside the Basic Multilingual
// Plane, 1 for every other character. A byte that does not start a well-formed UTF-8 sequence
// counts as 1 (the unit its replacement character would take).
std::size_t Utf16Length(std::string_view utf8);

// Decodes the character that starts at offset and moves offset past it. A byte that does not
// start a well-formed sequence (stray continuation, overlong form, surrogate, above U+10FFFF,
// cut sequence) gives none and moves offset by one byte. offset must be below utf8.size().
std::optional<char32_t> NextCodePoint(std::string_view utf8, std::size_t& offset);

}  // namespace zm
