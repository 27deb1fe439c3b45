/*
 * Decodes UTF-8 one code point at a time under the strict rules, and measures UTF-16 length by
 * walking the text with that decoder.
 */
#include "updates/common/text_units.h"

namespace zm {

std::optional<char32_t> NextCodePoint(std::string_view utf8, std::size_t& offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) {
    ++offset;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // C0 and C1 are left out because they could only start overlong two-byte forms; F4 is the last
  // lead that can reach U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++offset;
    return std::nullopt;
  }
  // Checked before any continuation byte is read, so a sequence cut at the end never reads past
  // the text.
  if (utf8.size() - offset < length) {
    ++offset;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(offset + i);
    if ((next & 0xC0) != 0x80) {
      ++offset;
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 minimum, and is refused as overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++offset;
    return std::nullopt;
  }
  offset += length;
  return value;
}

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < utf8.size();) {
    const auto c = NextCodePoint(utf8, offset);
    // F0 9F 98 80 decodes to 0x1F600 and counts two units, while a refused byte counts one and the
    // walk resumes at the next byte.
    units += c && *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace zm
