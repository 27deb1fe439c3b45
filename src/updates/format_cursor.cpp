/*
 * Implements JsonCursor, a strict single pass over one JSON text that keeps only a byte offset
 * (at_) and a nesting depth (depth_). The reader calls Peek, then the consumer that matches the
 * kind: EnterObject with Key and NextMember, EnterArray with NextElement, or String, Number,
 * Boolean or Null. Skip and SkipSpan pass over a whole value with the same checks. Every fault
 * throws SyntaxFault with its problem and the offset of the offending byte. String text is scanned
 * eight bytes at a time, and only strings with escapes are decoded into scratch storage.
 */
#include "updates/format_cursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zm::format_detail {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;

// Sets the high bit of each byte lane that is zero. A borrow can also mark a lane above a real
// zero, never one below it, so the lowest mark is exact.
constexpr uint64_t HasZeroByte(uint64_t x) { return (x - kOnes) & ~x & kHigh; }

// Which of 8 bytes end a plain run of string text (a quote, a backslash, a control character or
// a byte beyond ASCII), as the high bit of each: the lowest bit set marks the first of them (the
// borrows of the subtractions can only mark bytes after it), or none is set.
inline uint64_t SpecialBytes(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Terms, in order: bytes below 0x20, bytes with the high bit set, quotes (zeroed by the XOR) and
  // backslashes.
  return ((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh) | HasZeroByte(v ^ (kOnes * '"')) |
         HasZeroByte(v ^ (kOnes * '\\'));
}

// -1 for any byte that is not a hex digit; callers treat that as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: U+00E9 is below 0x800, so it becomes 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

void JsonCursor::Fail(SyntaxProblem problem, std::size_t at) const { throw SyntaxFault{problem, at}; }

void JsonCursor::Unexpected(std::size_t at) const {
  // Fail never returns, so the Structure line is reached only when the byte is ASCII or does begin
  // a valid character.
  if (at < s_.size() && static_cast<uint8_t>(s_[at]) >= 0x80 && Utf8Length(at) == 0) Fail(SyntaxProblem::Utf8, at);
  Fail(SyntaxProblem::Structure, at);
}

std::size_t JsonCursor::Utf8Length(std::size_t at) const {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(s_[i]); };
  const uint8_t lead = byte(at);
  // Lead bytes 0x80 to 0xC1 give 0, because they are continuation bytes or the start of an
  // overlong two-byte form. A lead above 0xF4 would go past U+10FFFF.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || s_.size() - at < length) return 0;
  // The mask keeps the payload bits of the lead: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  uint32_t code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Rejects overlong three- and four-byte forms and code points above U+10FFFF. Example: E2 82 AC
  // decodes to 0x20AC, which is at least 0x800, so the length is 3.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  return length;
}

ValueKind JsonCursor::Peek() {
  SkipSpace();
  // Only the document's own value can be missing from an otherwise blank text.
  if (at_ == s_.size()) Fail(depth_ == 0 ? SyntaxProblem::Empty : SyntaxProblem::Structure, at_);
  switch (s_[at_]) {
    case '{': return ValueKind::Object;
    case '[': return ValueKind::Array;
    case '"': return ValueKind::String;
    case 't': return ValueKind::True;
    case 'f': return ValueKind::False;
    case 'n': return ValueKind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return ValueKind::Number;
    default: Unexpected(at_);
  }
}

void JsonCursor::Open(std::size_t bracket) {
  // The 65th open fails, at the offset of its bracket, so depth_ never passes kMaxNesting.
  if (depth_ == kMaxNesting) Fail(SyntaxProblem::TooDeep, bracket);
  ++depth_;
  at_ = bracket + 1;
}

void JsonCursor::Expect(char c) {
  SkipSpace();
  if (at_ == s_.size() || s_[at_] != c) Unexpected(at_);
  ++at_;
}

// Expects at_ on '{' (Peek said Object). For a non-empty object it leaves at_ on the opening quote
// of the first name, for Key.
bool JsonCursor::EnterObject() {
  Open(at_);
  SkipSpace();
  if (at_ < s_.size() && s_[at_] == '}') {
    ++at_;
    --depth_;
    return false;
  }
  if (at_ == s_.size() || s_[at_] != '"') Unexpected(at_);
  return true;
}

std::string_view JsonCursor::Key(std::string& scratch) {
  const std::size_t start = at_ + 1;
  const bool escaped = ScanString(&scratch);
  // at_ is now just past the closing quote. For `"ab":` at offset 0, start is 1 and at_ is 4, so
  // the view is "ab".
  const std::string_view name = escaped ? std::string_view(scratch) : s_.substr(start, at_ - 1 - start);
  Expect(':');
  return name;
}

bool JsonCursor::NextMember() {
  SkipSpace();
  if (at_ < s_.size() && s_[at_] == ',') {
    ++at_;
    SkipSpace();
    // A quote must follow the comma, so a trailing comma before '}' fails here.
    if (at_ == s_.size() || s_[at_] != '"') Unexpected(at_);
    return true;
  }
  if (at_ < s_.size() && s_[at_] == '}') {
    ++at_;
    --depth_;
    return false;
  }
  Unexpected(at_);
}

bool JsonCursor::EnterArray() {
  Open(at_);
  SkipSpace();
  if (at_ < s_.size() && s_[at_] == ']') {
    ++at_;
    --depth_;
    return false;
  }
  // What follows '[' is not checked here; the next Peek rejects it.
  return true;
}

bool JsonCursor::NextElement() {
  SkipSpace();
  if (at_ < s_.size() && s_[at_] == ',') {
    ++at_;
    // A trailing comma is caught by the next Peek, which meets ']' and fails with Structure.
    return true;
  }
  if (at_ < s_.size() && s_[at_] == ']') {
    ++at_;
    --depth_;
    return false;
  }
  Unexpected(at_);
}

std::string_view JsonCursor::String(std::string& scratch) {
  const std::size_t start = at_ + 1;
  const bool escaped = ScanString(&scratch);
  return escaped ? std::string_view(scratch) : s_.substr(start, at_ - 1 - start);
}

// Expects at_ on the opening quote. run marks where the text not yet copied begins, so plain
// stretches are copied in one append each.
bool JsonCursor::ScanString(std::string* out) {
  ++at_;
  std::size_t run = at_;  // start of the text not yet copied into *out
  bool escaped = false;
  const std::size_t size = s_.size();
  for (;;) {
    while (size - at_ >= 8) {
      const uint64_t special = SpecialBytes(s_.data() + at_);
      if (special == 0) {
        at_ += 8;
        continue;
      }
      // countr_zero / 8 turns the lowest marked bit into a byte index: bit 23 means byte 2.
      at_ += static_cast<std::size_t>(std::countr_zero(special) / 8);
      break;
    }
    if (at_ == size) Fail(SyntaxProblem::UnclosedString, size);
    const uint8_t c = static_cast<uint8_t>(s_[at_]);
    if (c == '"') {
      if (out != nullptr && escaped) out->append(s_.data() + run, at_ - run);
      ++at_;
      return escaped;
    }
    // A valid multi-byte character stays inside the current run and is copied along with it.
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(at_);
      if (length == 0) Fail(SyntaxProblem::Utf8, at_);
      at_ += length;
      continue;
    }
    if (c < 0x20) Fail(SyntaxProblem::UnescapedChar, at_);
    if (c != '\\') {
      ++at_;
      continue;
    }
    // An escape.
    if (out != nullptr) {
      // On the first escape, scratch may still hold an earlier string, so it is cleared first.
      if (!escaped) out->clear();
      out->append(s_.data() + run, at_ - run);
    }
    escaped = true;
    const std::size_t escape = at_;
    if (size - at_ < 2) Fail(SyntaxProblem::UnclosedString, size);
    const char kind = s_[at_ + 1];
    at_ += 2;
    char plain = 0;
    switch (kind) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: Fail(SyntaxProblem::Escape, escape);
    }
    if (kind != 'u') {
      if (out != nullptr) *out += plain;
      run = at_;
      continue;
    }
    auto hex4 = [&]() -> int {
      // Gives -1 when fewer than four bytes remain or one is not hex. at_ moves only when it
      // succeeds.
      if (size - at_ < 4) return -1;
      int value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        const int digit = HexDigit(s_[at_ + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
      }
      at_ += 4;
      return value;
    };
    const int unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) Fail(SyntaxProblem::Escape, escape);
    uint32_t code = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (s_.substr(at_, 2) != "\\u") Fail(SyntaxProblem::Escape, escape);
      at_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) Fail(SyntaxProblem::Escape, escape);
      code = 0x10000 + ((code - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
    }
    if (out != nullptr) AppendUtf8(*out, code);
    run = at_;
  }
}

// The bytes that may follow a scalar: white space, a comma, a closing bracket and a colon.
constexpr std::array<bool, 256> kEndsScalar = [] {
  std::array<bool, 256> ends{};
  for (const char c : std::string_view(" \n\r\t,]}:")) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();

void JsonCursor::EndOfScalar(const char* p, SyntaxProblem problem) const {
  // The end of the text also ends a scalar. Example: in "truex" the x fails TrueAtom, and in "012"
  // the 1 after the leading 0 fails Number.
  if (p == s_.data() + s_.size() || kEndsScalar[static_cast<unsigned char>(*p)]) return;
  const std::size_t at = static_cast<std::size_t>(p - s_.data());
  if (static_cast<uint8_t>(*p) >= 0x80 && Utf8Length(at) == 0) Fail(SyntaxProblem::Utf8, at);
  Fail(problem, at);
}

// Works on a pointer of its own: the cursor's members would be read again after every step.
const char* JsonCursor::NumberEnd(const char* p, bool& integer) const {
  const char* const end = s_.data() + s_.size();
  const auto digit = [&p, end] { return p < end && static_cast<unsigned char>(*p - '0') < 10; };
  const auto digits = [&] {
    if (!digit()) Fail(SyntaxProblem::Number, static_cast<std::size_t>(p - s_.data()));
    do ++p;
    while (digit());
  };
  integer = true;
  // Expects p on the number's first byte, a '-' or a digit, as Peek and Skip have already checked.
  if (*p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else {
    // The branch only runs when the byte is not '0', so the first digit is 1 to 9. A lone "-",
    // "1." or "1e" fails inside digits.
    digits();
  }
  if (p < end && *p == '.') {
    ++p;
    digits();
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    digits();
  }
  EndOfScalar(p, SyntaxProblem::Number);
  return p;
}

bool JsonCursor::ScanNumber() {
  bool integer = true;
  at_ = static_cast<std::size_t>(NumberEnd(s_.data() + at_, integer) - s_.data());
  return integer;
}

JsonCursor::NumberToken JsonCursor::Number() {
  const std::size_t start = at_;
  const bool integer = ScanNumber();
  return {s_.substr(start, at_ - start), integer};
}

void JsonCursor::ScanAtom(std::string_view word, SyntaxProblem problem) {
  // A cut-off word such as "tru" at the end of the text also fails here, since the substring comes
  // out shorter.
  if (s_.substr(at_, word.size()) != word) Fail(problem, at_);
  at_ += word.size();
  EndOfScalar(problem);
}

bool JsonCursor::Boolean() {
  // Expects Peek to have returned True or False.
  if (s_[at_] == 't') {
    ScanAtom("true", SyntaxProblem::TrueAtom);
    return true;
  }
  ScanAtom("false", SyntaxProblem::FalseAtom);
  return false;
}

void JsonCursor::Null() { ScanAtom("null", SyntaxProblem::NullAtom); }

// From just after a comma inside an array: passes over the elements that are plain integers
// (-?(0|[1-9][0-9]*), after white space) each followed at once by a comma, the bulk of most large
// arrays. It stops at the first element that is anything else, or at the last one, and leaves it
// to Skip, which then meets it as it would have without this.
const char* JsonCursor::PlainIntegersEnd(const char* p, const char* end) {
  for (;;) {
    while (p < end && IsSpace(*p)) ++p;
    // q scans ahead while p stays at the start of the element that is not yet consumed. Example:
    // "1, 22, x]" passes "1," and " 22," and returns p at x. In "3]" the 3 is left to Skip because
    // no comma follows it.
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q == end) return p;
    if (*q == '0') {
      ++q;
    } else if (static_cast<unsigned char>(*q - '1') < 9) {
      do ++q;
      while (q < end && static_cast<unsigned char>(*q - '0') < 10);
    } else {
      return p;
    }
    // A malformed integer such as "01," stops here, so Skip reports it.
    if (q == end || *q != ',') return p;
    p = q + 1;
  }
}

// The hot loop of every skipped member, so it keeps its place in a local pointer and its depth
// in a local count, and writes them back when it returns.
void JsonCursor::Skip() {
  const char* const begin = s_.data();
  const char* const end = begin + s_.size();
  const char* p = begin + at_;
  // Skip returns once depth is back at base, that is, after exactly one value.
  const std::size_t base = depth_;
  std::size_t depth = base;
  // Bit i is set while the container opened at level base + i + 1 is an object.
  uint64_t objects = 0;
  const auto offset = [begin](const char* q) { return static_cast<std::size_t>(q - begin); };
  const auto space = [&p, end] {
    while (p < end && IsSpace(*p)) ++p;
  };
  // The cursor's own scanners work on at_.
  const auto scan = [&](auto&& scanner) {
    at_ = offset(p);
    scanner();
    p = begin + at_;
  };
  const auto member_name = [&] {
    space();
    if (p == end || *p != '"') Unexpected(offset(p));
    scan([this] { ScanString(nullptr); });
    space();
    if (p == end || *p != ':') Unexpected(offset(p));
    ++p;
  };
  for (;;) {
    space();
    if (p == end) Fail(depth == 0 ? SyntaxProblem::Empty : SyntaxProblem::Structure, offset(p));
    switch (*p) {
      case '{':
      case '[': {
        if (depth == kMaxNesting) Fail(SyntaxProblem::TooDeep, offset(p));
        const bool object = *p == '{';
        ++p;
        ++depth;
        // depth - base runs from 1 to at most 64, so the index stays within 0 to 63 of the 64-bit
        // mask.
        const uint64_t bit = uint64_t{1} << (depth - base - 1);
        objects = object ? objects | bit : objects & ~bit;
        space();
        // An empty container closes at once; the break goes on to the closing loop below.
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        // After '{' a member name must follow; the loop then reads its value.
        if (object) member_name();
        continue;
      }
      // scan copies p into at_ before the scanner runs and reads at_ back into p afterwards.
      case '"': scan([this] { ScanString(nullptr); }); break;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        bool integer = true;
        p = NumberEnd(p, integer);
        break;
      }
      case 't': scan([this] { ScanAtom("true", SyntaxProblem::TrueAtom); }); break;
      case 'f': scan([this] { ScanAtom("false", SyntaxProblem::FalseAtom); }); break;
      case 'n': scan([this] { ScanAtom("null", SyntaxProblem::NullAtom); }); break;
      default: Unexpected(offset(p));
    }
    // A value has ended: close what it ended and move to the next value.
    for (;;) {
      // The value, and every container it closed, is finished: at_ takes the local position.
      if (depth == base) {
        at_ = offset(p);
        return;
      }
      space();
      if (p == end) Fail(SyntaxProblem::Structure, offset(p));
      const bool object = ((objects >> (depth - base - 1)) & 1) != 0;
      if (*p == ',') {
        ++p;
        // After a comma, an object needs its next name, while an array passes its run of plain
        // integers at once.
        if (object) member_name();
        else p = PlainIntegersEnd(p, end);
        break;
      }
      // A mismatched closer, such as '}' inside "[1}", fails here.
      if (*p != (object ? '}' : ']')) Unexpected(offset(p));
      ++p;
      --depth;
    }
  }
}

std::size_t JsonCursor::CountElementsAhead() {
  // Position and depth are saved and restored, so the look-ahead leaves the cursor where it was.
  const std::size_t at = at_;
  const std::size_t depth = depth_;
  std::size_t count = 0;
  try {
    do {
      Skip();
      ++count;
    } while (NextElement());
  } catch (const SyntaxFault&) {
  }
  at_ = at;
  depth_ = depth;
  return count;
}

std::string_view JsonCursor::SkipSpan() {
  // Skips the white space first, so the span starts at the value itself.
  SkipSpace();
  const std::size_t start = at_;
  Skip();
  return s_.substr(start, at_ - start);
}

void JsonCursor::Finish() {
  SkipSpace();
  if (at_ != s_.size()) Unexpected(at_);
}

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

}  // namespace zm::format_detail
