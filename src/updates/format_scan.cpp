/*
 * Checks a text as one JSON value and reports where it first stops being valid. Scanner walks the
 * text once: FirstFault keeps a stack of open brackets and the kind of token it wants next, and
 * calls String, Scalar and Number. Each of those moves at_ past what it accepts and leaves it at
 * the failing byte. LocateSyntaxError turns that fault offset into a line and byte, both counted
 * from 1, by counting newlines before it.
 */
#include "updates/format_scan.h"

#include <cstdint>
#include <vector>

namespace zm::format_detail {
namespace {

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  // The offset of the first fault, or none.
  std::optional<std::size_t> FirstFault() {
    // ValueOrClose and KeyOrClose follow an opening bracket, so an empty "[]" or "{}" closes at
    // once. Next wants a comma or the closing bracket, or the end of the text at top level.
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, Next } want = Want::Value;
    for (;;) {
      SkipSpace();
      // Once a whole top-level value is read, only whitespace may follow: for "1 2" the fault is
      // offset 2.
      if (want == Want::Next && stack_.empty()) {
        if (at_ == s_.size()) return std::nullopt;
        return at_;
      }
      // Running out of text inside a container, or before any value, faults at the end offset, so
      // an empty text faults at 0.
      if (at_ == s_.size()) return at_;
      char c = s_[at_];
      switch (want) {
        case Want::Key:
        case Want::KeyOrClose:
          if (want == Want::KeyOrClose && c == '}') {
            ++at_;
            stack_.pop_back();
            want = Want::Next;
            break;
          }
          if (c != '"' || !String()) return at_;
          SkipSpace();
          if (at_ == s_.size() || s_[at_] != ':') return at_;
          ++at_;
          want = Want::Value;
          break;
        case Want::Value:
        case Want::ValueOrClose:
          if (want == Want::ValueOrClose && c == ']') {
            ++at_;
            stack_.pop_back();
            want = Want::Next;
            break;
          }
          // Every value counts as a level, scalars included. With max_depth 2, "[[1]]" pushes both
          // brackets (sizes 0 and 1 pass) but faults at the 1, since 2 + 1 > 2.
          if (stack_.size() + 1 > max_depth_) return at_;
          if (c == '{' || c == '[') {
            stack_.push_back(c);
            ++at_;
            want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
            break;
          }
          if (!Scalar()) return at_;
          want = Want::Next;
          break;
        case Want::Next:
          if (c == ',') {
            ++at_;
            // After a comma only a key or value may come, not a closer, so "[1,]" faults at the
            // ']'.
            want = stack_.back() == '{' ? Want::Key : Want::Value;
          } else if (c == (stack_.back() == '{' ? '}' : ']')) {
            ++at_;
            stack_.pop_back();
          } else {
            return at_;
          }
          break;
      }
    }
  }

  std::size_t At() const { return at_; }

 private:
  void SkipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Scalar() {
    char c = s_[at_];
    if (c == '"') return String();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  bool Digit() const { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; }

  bool Number() {
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (!Digit()) return false;
    // A leading zero ends the integer part: for "01" the number stops after "0" and the scan then
    // faults at '1' in the Next state.
    if (s_[at_] == '0') {
      ++at_;
    } else {
      while (Digit()) ++at_;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!Digit()) return false;
      while (Digit()) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!Digit()) return false;
      while (Digit()) ++at_;
    }
    return true;
  }

  // Four hexadecimal digits after "\u", or -1.
  int Hex4() {
    // Fewer than four bytes left fails without moving at_.
    if (s_.size() - at_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_ + i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    at_ += 4;
    return value;
  }

  // One UTF-8 sequence of a scalar value beyond ASCII.
  bool Utf8() {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(s_[i]); };
    uint8_t lead = byte(at_);
    // Leads below 0xC2 (continuation bytes and the overlong 0xC0 and 0xC1) get length 0 and fail,
    // as do leads above 0xF4.
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || s_.size() - at_ < static_cast<std::size_t>(length)) return false;
    // Keeps the lead's payload bits: a mask of 0x1F for length 2, 0x0F for 3 and 0x07 for 4.
    uint32_t code = lead & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i) {
      uint8_t next = byte(at_ + i);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong three- and four-byte forms and values above U+10FFFF. The next line refuses
    // surrogates encoded directly.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    at_ += length;
    return true;
  }

  // A string from its opening quote; on failure at_ is where it breaks.
  bool String() {
    ++at_;
    for (;;) {
      if (at_ == s_.size()) return false;
      uint8_t c = static_cast<uint8_t>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw control bytes must be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      // On a bad escape, at_ goes back to the backslash so the fault names where the escape
      // starts.
      std::size_t escape = at_;
      ++at_;
      if (at_ == s_.size()) return false;
      char kind = s_[at_++];
      if (kind != 'u') {
        if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
          at_ = escape;
          return false;
        }
        continue;
      }
      int unit = Hex4();
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
        at_ = escape;
        return false;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (s_.substr(at_, 2) != "\\u") {
          at_ = escape;
          return false;
        }
        at_ += 2;
        int low = Hex4();
        if (low < 0xDC00 || low > 0xDFFF) {
          at_ = escape;
          return false;
        }
      }
    }
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
  std::vector<char> stack_;
};

}  // namespace

std::optional<std::string> LocateSyntaxError(std::string_view text, std::size_t max_depth) {
  Scanner scanner(text, max_depth);
  auto fault = scanner.FirstFault();
  if (!fault) return std::nullopt;
  std::size_t line = 1;
  std::size_t line_start = 0;
  // For "{\n  x" with the fault at offset 4, one newline is at offset 1, so line is 2, line_start
  // is 2 and byte is 4 - 2 + 1 = 3.
  for (std::size_t i = 0; i < *fault; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", byte " + std::to_string(*fault - line_start + 1);
}

}  // namespace zm::format_detail
