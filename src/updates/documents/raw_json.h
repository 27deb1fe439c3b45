// A JSON value kept unparsed until its user reads it (the channel's login values and announced
// update address). It holds its own copy of the value's text, independent of the document.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zm {

class RawJson {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null };

  RawJson() = default;
  RawJson(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind GetKind() const { return kind_; }
  // The value as JSON text (compact, as the writer of the document gave it or re-serialised).
  const std::string& Text() const { return text_; }

  bool operator==(const RawJson&) const = default;

 private:
  Kind kind_ = Kind::Null;
  std::string text_ = "null";
};

}  // namespace zm
