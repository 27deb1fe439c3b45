// Internal to the JSON encoding: where in a text a fault of its JSON lies, for the messages that
// refuse a document. Pure functions; safe on any thread.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zm::format_detail {

// "line {l}, byte {b}" (both counted from 1) of an offset in `text`.
std::string LineAndByte(std::string_view text, std::size_t offset);

// The offset of the first byte that makes a fault of the parser's first stage, which checks the
// whole text before anything is read and names only the kind of what it found: for UTF8_ERROR
// the first byte that begins no UTF-8 character, for UNESCAPED_CHARS the first control character
// inside a string, for UNCLOSED_STRING the end of the text. 0 for any other code.
std::size_t FirstStageFaultAt(std::string_view text, simdjson::error_code code);

}  // namespace zm::format_detail
