#include "launcher_core/settings/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "updates/common/text_units.h"

namespace zm::core::Text {
namespace {

std::string Integer(int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// value / divisor to the nearest whole number, ties away from zero; value >= 0, divisor > 0.
// Integer arithmetic keeps the ties exact, which a division in floating point would not.
int64_t RoundedQuotient(int64_t value, int64_t divisor) {
  const int64_t remainder = value % divisor;
  return value / divisor + (remainder >= divisor - remainder ? 1 : 0);
}

// A count of hundredths (decimals 2) or tenths (decimals 1) written as a fixed-point number.
std::string Fixed(int64_t units, int decimals) {
  std::string digits = Integer(units);
  const size_t width = static_cast<size_t>(decimals) + 1;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  digits.insert(digits.size() - static_cast<size_t>(decimals), 1, '.');
  return digits;
}

struct CodePoint {
  char32_t Value;  // U+FFFD for a byte that does not start a well-formed sequence
  size_t Length;   // bytes taken from the input
};

CodePoint Decode(std::string_view text, size_t at) {
  size_t next = at;
  const std::optional<char32_t> c = NextCodePoint(text, next);
  return {c.value_or(U'\uFFFD'), next - at};
}

// The white space that the notes' trimming removes: every Unicode space separator, the line and
// paragraph separators, and the control characters tab to carriage return plus next line.
bool IsWhiteSpace(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view TrimStart(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const CodePoint c = Decode(text, at);
    if (!IsWhiteSpace(c.Value)) break;
    at += c.Length;
  }
  return text.substr(at);
}

std::string_view TrimEnd(std::string_view text) {
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = Decode(text, at);
    at += c.Length;
    if (!IsWhiteSpace(c.Value)) end = at;
  }
  return text.substr(0, end);
}

std::string_view Trim(std::string_view text) { return TrimEnd(TrimStart(text)); }

// The byte length of the longest prefix of at most `limit` UTF-16 code units that ends on a
// character boundary, or npos when the whole text fits.
size_t PrefixWithin(std::string_view text, size_t limit) {
  size_t units = 0;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = Decode(text, at);
    const size_t width = c.Value >= 0x10000 ? 2 : 1;
    if (units + width > limit) return at;
    units += width;
    at += c.Length;
  }
  return std::string_view::npos;
}

void RemoveAll(std::string& text, std::string_view marker) {
  size_t write = 0;
  for (size_t read = 0; read < text.size();) {
    if (text.compare(read, marker.size(), marker) == 0) {
      read += marker.size();
    } else {
      text[write++] = text[read++];
    }
  }
  text.resize(write);
}

std::string FlattenLine(std::string_view line) {
  const std::string_view t = TrimEnd(line);
  const std::string_view u = TrimStart(t);
  std::string flat;
  if (u.starts_with('#')) {
    flat = Trim(u.substr(std::min(u.find_first_not_of('#'), u.size())));
  } else if (u.size() >= 2 && (u.starts_with("- ") || u.starts_with("* "))) {
    flat = "\u2022 ";
    flat += u.substr(2);
  } else {
    flat = t;
  }
  RemoveAll(flat, "**");
  RemoveAll(flat, "`");
  return flat;
}

// Whole number with thousands separated by ",": 1234567 gives "1,234,567".
std::string Grouped(int64_t value) {
  std::string digits = Integer(value);
  const size_t first = digits[0] == '-' ? 1 : 0;
  for (size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

}  // namespace

std::string Bytes(int64_t bytes) {
  if (bytes < 1000) return Integer(bytes) + " B";
  // The unit is chosen on the value, so 999,999 bytes are "1000.0 KB", never "1.0 MB".
  if (bytes < 1'000'000) return Fixed(RoundedQuotient(bytes, 100), 1) + " KB";
  if (bytes < 1'000'000'000) return Fixed(RoundedQuotient(bytes, 100'000), 1) + " MB";
  return Fixed(RoundedQuotient(bytes, 10'000'000), 2) + " GB";
}

std::string Left(double seconds) {
  if (seconds < 1) return "almost done";
  if (seconds < 60) return Integer(static_cast<int64_t>(std::ceil(seconds))) + " s left";
  if (seconds < 3600) {
    return "about " + Integer(static_cast<int64_t>(std::ceil(seconds / 60))) + " min left";
  }
  // Tenths of an hour in one division, so that a tie such as 1.25 h is exact and rounds up.
  const double tenths = std::round(seconds / 360);
  if (tenths < 1e17) return "about " + Fixed(static_cast<int64_t>(tenths), 1) + " h left";
  // Beyond any real download; written in floating point since it no longer fits an integer.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, tenths / 10,
                              std::chars_format::fixed, 1);
  return "about " + std::string(buffer, result.ptr) + " h left";
}

std::string Files(int32_t count) {
  return count == 1 ? "1 file" : Integer(count) + " files";
}

std::string FilesOf(int32_t done, int32_t total) {
  return Grouped(done) + " of " + Grouped(total) + (total == 1 ? " file" : " files");
}

std::string Clients(int32_t count) {
  return count == 1 ? "1 client is" : Integer(count) + " clients are";
}

std::string Notes(std::string_view markdown) {
  std::string text(markdown);
  RemoveAll(text, "\r");

  std::vector<std::string> lines;
  std::string_view rest = text;
  while (true) {
    const size_t feed = rest.find('\n');
    std::string line = FlattenLine(rest.substr(0, feed));
    if (!line.empty() || (!lines.empty() && !lines.back().empty())) lines.push_back(std::move(line));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }

  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  std::string result(Trim(joined));
  const size_t cut = PrefixWithin(result, kNotesLimit);
  if (cut != std::string_view::npos) {
    result.resize(cut);
    result += "\u2026";
  }
  return result;
}

}  // namespace zm::core::Text
