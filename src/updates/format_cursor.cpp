#include "updates/format_cursor.h"

#include <algorithm>
#include <cstring>

namespace zm::format_detail {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;

constexpr uint64_t HasZeroByte(uint64_t x) { return (x - kOnes) & ~x & kHigh; }

// Whether any of 8 bytes ends a plain run of string text: a quote, a backslash, a control
// character or a byte beyond ASCII.
inline bool AnySpecial(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh) | HasZeroByte(v ^ (kOnes * '"')) |
          HasZeroByte(v ^ (kOnes * '\\'))) != 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  if (at < s_.size() && static_cast<uint8_t>(s_[at]) >= 0x80 && Utf8Length(at) == 0) Fail(SyntaxProblem::Utf8, at);
  Fail(SyntaxProblem::Structure, at);
}

std::size_t JsonCursor::Utf8Length(std::size_t at) const {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(s_[i]); };
  const uint8_t lead = byte(at);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || s_.size() - at < length) return 0;
  uint32_t code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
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
  if (depth_ == kMaxNesting) Fail(SyntaxProblem::TooDeep, bracket);
  ++depth_;
  at_ = bracket + 1;
}

void JsonCursor::Expect(char c) {
  SkipSpace();
  if (at_ == s_.size() || s_[at_] != c) Unexpected(at_);
  ++at_;
}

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
  const std::string_view name = escaped ? std::string_view(scratch) : s_.substr(start, at_ - 1 - start);
  Expect(':');
  return name;
}

bool JsonCursor::NextMember() {
  SkipSpace();
  if (at_ < s_.size() && s_[at_] == ',') {
    ++at_;
    SkipSpace();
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
  return true;
}

bool JsonCursor::NextElement() {
  SkipSpace();
  if (at_ < s_.size() && s_[at_] == ',') {
    ++at_;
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

bool JsonCursor::ScanString(std::string* out) {
  ++at_;
  std::size_t run = at_;  // start of the text not yet copied into *out
  bool escaped = false;
  const std::size_t size = s_.size();
  for (;;) {
    while (size - at_ >= 8 && !AnySpecial(s_.data() + at_)) at_ += 8;
    if (at_ == size) Fail(SyntaxProblem::UnclosedString, size);
    const uint8_t c = static_cast<uint8_t>(s_[at_]);
    if (c == '"') {
      if (out != nullptr && escaped) out->append(s_.data() + run, at_ - run);
      ++at_;
      return escaped;
    }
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

void JsonCursor::EndOfScalar(SyntaxProblem problem) {
  if (at_ == s_.size()) return;
  const char c = s_[at_];
  if (IsSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') return;
  if (static_cast<uint8_t>(c) >= 0x80 && Utf8Length(at_) == 0) Fail(SyntaxProblem::Utf8, at_);
  Fail(problem, at_);
}

bool JsonCursor::ScanNumber() {
  bool integer = true;
  auto digit = [&] { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; };
  if (s_[at_] == '-') ++at_;
  if (!digit()) Fail(SyntaxProblem::Number, at_);
  if (s_[at_] == '0') {
    ++at_;
  } else {
    while (digit()) ++at_;
  }
  if (at_ < s_.size() && s_[at_] == '.') {
    ++at_;
    if (!digit()) Fail(SyntaxProblem::Number, at_);
    while (digit()) ++at_;
    integer = false;
  }
  if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
    integer = false;
    ++at_;
    if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
    if (!digit()) Fail(SyntaxProblem::Number, at_);
    while (digit()) ++at_;
  }
  EndOfScalar(SyntaxProblem::Number);
  return integer;
}

JsonCursor::NumberToken JsonCursor::Number() {
  const std::size_t start = at_;
  const bool integer = ScanNumber();
  return {s_.substr(start, at_ - start), integer};
}

void JsonCursor::ScanAtom(std::string_view word, SyntaxProblem problem) {
  if (s_.substr(at_, word.size()) != word) Fail(problem, at_);
  at_ += word.size();
  EndOfScalar(problem);
}

bool JsonCursor::Boolean() {
  if (s_[at_] == 't') {
    ScanAtom("true", SyntaxProblem::TrueAtom);
    return true;
  }
  ScanAtom("false", SyntaxProblem::FalseAtom);
  return false;
}

void JsonCursor::Null() { ScanAtom("null", SyntaxProblem::NullAtom); }

void JsonCursor::Skip() {
  const std::size_t base = depth_;
  // Bit i is set while the container opened at level base + i + 1 is an object.
  uint64_t objects = 0;
  auto bit = [&] { return uint64_t{1} << (depth_ - base - 1); };
  auto member_name = [&] {
    SkipSpace();
    if (at_ == s_.size() || s_[at_] != '"') Unexpected(at_);
    ScanString(nullptr);
    Expect(':');
  };
  for (;;) {
    SkipSpace();
    if (at_ == s_.size()) Fail(depth_ == 0 ? SyntaxProblem::Empty : SyntaxProblem::Structure, at_);
    switch (s_[at_]) {
      case '{':
        Open(at_);
        objects |= bit();
        SkipSpace();
        if (at_ < s_.size() && s_[at_] == '}') {
          ++at_;
          --depth_;
          break;
        }
        member_name();
        continue;
      case '[':
        Open(at_);
        objects &= ~bit();
        SkipSpace();
        if (at_ < s_.size() && s_[at_] == ']') {
          ++at_;
          --depth_;
          break;
        }
        continue;
      case '"': ScanString(nullptr); break;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        ScanNumber();
        break;
      case 't': ScanAtom("true", SyntaxProblem::TrueAtom); break;
      case 'f': ScanAtom("false", SyntaxProblem::FalseAtom); break;
      case 'n': ScanAtom("null", SyntaxProblem::NullAtom); break;
      default: Unexpected(at_);
    }
    // A value has ended: close what it ended and move to the next value.
    for (;;) {
      if (depth_ == base) return;
      SkipSpace();
      if (at_ == s_.size()) Fail(SyntaxProblem::Structure, at_);
      const bool object = (objects & bit()) != 0;
      const char c = s_[at_];
      if (c == ',') {
        ++at_;
        if (object) member_name();
        break;
      }
      if (c != (object ? '}' : ']')) Unexpected(at_);
      ++at_;
      --depth_;
    }
  }
}

std::size_t JsonCursor::CountElementsAhead() {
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
