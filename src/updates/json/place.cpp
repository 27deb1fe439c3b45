/*
 * Finds where a JSON fault lies, for the messages that refuse a document. LineAndByte turns a byte
 * offset into a line and a byte within it by counting newlines. FirstStageFaultAt scans the text
 * again for faults the parser reports with no position.
 */
#include "updates/json/place.h"

#include <algorithm>
#include <cstring>

#include "updates/common/text_units.h"

namespace zm::format_detail {

std::string LineAndByte(std::string_view text, std::size_t offset) {
  const char* at = text.data();
  const char* const end = at + std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  while (const void* found = at < end ? std::memchr(at, '\n', static_cast<std::size_t>(end - at)) : nullptr) {
    at = static_cast<const char*>(found) + 1;
    ++line;
    line_start = static_cast<std::size_t>(at - text.data());
  }
  return "line " + std::to_string(line) + ", byte " + std::to_string(offset - line_start + 1);
}

std::size_t FirstStageFaultAt(std::string_view text, simdjson::error_code code) {
  switch (code) {
    case simdjson::UTF8_ERROR:
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        // The loop relies on NextCodePoint moving `at` on.
        if (!NextCodePoint(text, at)) return start;
      }
      return text.size();
    case simdjson::UNESCAPED_CHARS: {
      bool in_string = false;
      for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (!in_string) {
          in_string = c == '"';
        } else if (c == '\\') {
          // This skips the escaped byte, so \" does not close the string.
          ++at;
        } else if (c == '"') {
          in_string = false;
        } else if (c < 0x20) {
          return at;
        }
      }
      return text.size();
    }
    case simdjson::UNCLOSED_STRING: return text.size();
    default: return 0;
  }
}

}  // namespace zm::format_detail
