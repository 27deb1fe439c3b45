#include "updates/json/list_cuts.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zm::format_detail {
namespace {

// The reader's own limit of open objects and arrays; a deeper text is the whole parse's to refuse.
constexpr std::size_t kMaxNesting = 64;

enum Class : uint8_t { kPass, kQuote, kOpen, kClose, kComma, kColon, kUnsure };

// What each byte outside a string is to the plan. White space and the bytes of numbers and
// literals pass: a fault among them is the parser's to find in the window or the rest that
// holds it. A control character or a backslash outside a string is left to the whole parse.
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (std::size_t c = 0; c < 0x20; ++c) classes[c] = kUnsure;
  classes[' '] = classes['\t'] = classes['\n'] = classes['\r'] = kPass;
  classes['"'] = kQuote;
  classes['{'] = classes['['] = kOpen;
  classes['}'] = classes[']'] = kClose;
  classes[','] = kComma;
  classes[':'] = kColon;
  classes['\\'] = kUnsure;
  return classes;
}();

// The bytes that a string holds as they are: not its closing quote, an escape or a control
// character.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the comma at `at` stands between a value and the next member's name. A window is a
// valid object exactly when its members are; cut at a comma with nothing on one side ("{,",
// ",,", ",}"), two windows could each be valid where the whole list is not.
bool Separates(const unsigned char* bytes, std::size_t at, std::size_t size) {
  std::size_t before = at;
  while (IsSpace(bytes[--before])) {
  }
  const unsigned char last = bytes[before];
  if (last == '{' || last == '[' || last == ',' || last == ':') return false;
  std::size_t after = at + 1;
  while (after < size && IsSpace(bytes[after])) ++after;
  return after < size && bytes[after] == '"';
}

// The offset of the first byte at or after `at` that a string does not hold as it is, or `size`.
// Eight bytes at a time: most of a manifest is the text of its paths and hashes.
std::size_t PlainRunEnd(const unsigned char* bytes, std::size_t at, std::size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    const uint64_t quote = word ^ (kOnes * '"');
    const uint64_t backslash = word ^ (kOnes * '\\');
    // The high bit of each byte that is zero, or below 0x20; exact for the lowest such byte,
    // which is all that is asked.
    const uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                           ((word - kOnes * 0x20) & ~word);
    if (const uint64_t found = stops & kHighs) {
      if constexpr (std::endian::native == std::endian::little)
        return at + static_cast<std::size_t>(std::countr_zero(found) / 8);
      break;
    }
  }
  while (at < size && kPlainInString[bytes[at]]) ++at;
  return at;
}

}  // namespace

std::optional<WindowPlan> PlanWindows(std::string_view text, std::string_view name, std::size_t window) {
  // The parser's first stage refuses a text that is not UTF-8 as a whole, before it reads any
  // of it; in windows that refusal would come only with the window that holds the fault.
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  WindowPlan plan;
  std::array<unsigned char, kMaxNesting> open{};  // the bracket that opened each level
  std::size_t depth = 0;
  bool closed = false;  // the root object has ended
  // 1: the last token is a string at the root's level spelling `name`; 2: that and a colon.
  int named = 0;
  bool cutting = false;  // inside plan.lists.back(), which is open at depth 2
  std::size_t window_start = 0;
  const auto end_window = [&](std::size_t at) {
    plan.widest = std::max(plan.widest, at - window_start + 1);
    window_start = at;
  };
  std::size_t at = 0;
  while (at < size && IsSpace(bytes[at])) ++at;
  if (at == size || bytes[at] != '{') return std::nullopt;
  for (; at < size && !closed; ++at) {
    while (at < size && kClasses[bytes[at]] == kPass) ++at;
    if (at == size) break;
    const unsigned char c = bytes[at];
    switch (kClasses[c]) {
      case kQuote: {
        const std::size_t start = ++at;
        bool plain = true;
        for (;; ++at) {
          at = PlainRunEnd(bytes, at, size);
          if (at == size) return std::nullopt;
          const unsigned char s = bytes[at];
          if (s == '"') break;
          if (s < 0x20) return std::nullopt;
          plain = false;  // a backslash, and the byte it escapes
          if (++at == size || bytes[at] < 0x20) return std::nullopt;
        }
        named = depth == 1 && plain && text.substr(start, at - start) == name ? 1 : 0;
        continue;
      }
      case kColon:
        named = named == 1 ? 2 : 0;
        continue;
      case kOpen:
        if (depth == kMaxNesting) return std::nullopt;
        if (named == 2 && depth == 1 && c == '{') {
          plan.lists.push_back(ListCuts{at, 0, {}});
          cutting = true;
          window_start = at;
        }
        open[depth++] = c;
        named = 0;
        continue;
      case kClose:
        if (open[depth - 1] != (c == '}' ? '{' : '[')) return std::nullopt;
        if (cutting && depth == 2) {
          plan.lists.back().close = at;
          end_window(at);
          cutting = false;
        }
        closed = --depth == 0;
        named = 0;
        continue;
      case kComma:
        if (cutting && depth == 2 && at - window_start >= window && Separates(bytes, at, size)) {
          plan.lists.back().cuts.push_back(at);
          end_window(at);
        }
        named = 0;
        continue;
      default: return std::nullopt;
    }
  }
  if (!closed) return std::nullopt;
  while (at < size && IsSpace(bytes[at])) ++at;
  if (at != size) return std::nullopt;
  if (std::none_of(plan.lists.begin(), plan.lists.end(), [](const ListCuts& list) { return !list.cuts.empty(); }))
    return std::nullopt;
  return plan;
}

}  // namespace zm::format_detail
