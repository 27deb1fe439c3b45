// Internal to the JSON encoding: one forward pass over a JSON text, value by value. The reader
// asks for the value it expects next; whatever it does not want is passed over by Skip, which
// checks it as strictly as the rest (syntax, escapes, UTF-8, number grammar, nesting) but keeps
// nothing of it. Nothing is allocated except the decoded text of a string that holds escapes.
//
// Not thread-safe; one cursor per read. The text must outlive the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zm::format_detail {

// Open objects and arrays at most; scalars inside the innermost one add no level.
constexpr std::size_t kMaxNesting = 64;

enum class SyntaxProblem {
  Empty,           // nothing but white space
  Structure,       // a byte that cannot continue the text here
  Utf8,            // bytes that are not UTF-8
  UnescapedChar,   // a control character inside a string
  UnclosedString,  // the text ends inside a string
  Escape,          // a bad escape or a lone surrogate
  Number,          // a number that breaks the grammar
  TrueAtom,
  FalseAtom,
  NullAtom,
  TooDeep,  // one object or array more than kMaxNesting
};

// Thrown by the cursor: what is wrong, and the offset of the first byte that cannot continue.
struct SyntaxFault {
  SyntaxProblem problem;
  std::size_t at;
};

enum class ValueKind { Object, Array, String, Number, True, False, Null };

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : s_(text) {}

  // The kind of the value that begins at the next byte that is not white space; consumes
  // nothing but the white space. Throws when no value can begin there.
  ValueKind Peek();

  // Consumes '{'. True when a member follows (read its Key next); false for an empty object,
  // which is then consumed whole.
  bool EnterObject();
  // The next member's name with its escapes decoded (pointing into the text, or into scratch
  // when it had escapes), and the colon after it.
  std::string_view Key(std::string& scratch);
  // After a member's value: true at a comma (another Key follows), false at the closing brace.
  bool NextMember();

  // Consumes '['. True when an element follows; false for an empty array, consumed whole.
  bool EnterArray();
  // After an element: true at a comma, false at the closing bracket.
  bool NextElement();

  // A string value, decoded as Key decodes.
  std::string_view String(std::string& scratch);
  // A number value as written; `integer` when it has neither fraction nor exponent.
  struct NumberToken {
    std::string_view text;
    bool integer;
  };
  NumberToken Number();
  bool Boolean();
  void Null();

  // Passes over one whole value of any kind.
  void Skip();
  // The same, giving the value's text (without the white space around it).
  std::string_view SkipSpan();

  // Looks ahead, building nothing and moving nothing: how many more elements the current array
  // holds (the cursor at the next element). Stops at the first fault, which the real reading
  // then meets.
  std::size_t CountElementsAhead();

  // After the document's value: only white space may follow.
  void Finish();

  std::size_t Offset() const { return at_; }

 private:
  [[noreturn]] void Fail(SyntaxProblem problem, std::size_t at) const;
  void SkipSpace() {
    while (at_ < s_.size() && IsSpace(s_[at_])) ++at_;
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void Open(std::size_t bracket);
  void Expect(char c);
  // From the opening quote; at_ ends after the closing one. Decodes into *out when given and
  // the string has escapes; returns whether it had any.
  bool ScanString(std::string* out);
  // Returns whether the number has neither fraction nor exponent.
  bool ScanNumber();
  // The same from p, the number's first byte: the end of the number, checked.
  const char* NumberEnd(const char* p, bool& integer) const;
  // Within Skip: the plain integers of an array, passed over at once.
  static const char* PlainIntegersEnd(const char* p, const char* end);
  void ScanAtom(std::string_view word, SyntaxProblem problem);
  // A value must end at white space, a comma, a closing bracket, a colon or the end.
  void EndOfScalar(SyntaxProblem problem) const { EndOfScalar(s_.data() + at_, problem); }
  void EndOfScalar(const char* p, SyntaxProblem problem) const;
  // The problem of an unexpected byte: Utf8 when it begins no UTF-8 character, else Structure.
  [[noreturn]] void Unexpected(std::size_t at) const;
  // The length of the UTF-8 character at `at`, or 0 when it is not one.
  std::size_t Utf8Length(std::size_t at) const;

  std::string_view s_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
};

// "line {l}, byte {b}" (both counted from 1) of an offset in `text`.
std::string LineAndByte(std::string_view text, std::size_t offset);

}  // namespace zm::format_detail
