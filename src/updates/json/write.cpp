// Format::Write: the documents' own layout and escaping, written directly into the result.
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/json/format.h"
#include "updates/json/members.h"

namespace zm::Format {
namespace {

using namespace zm::format_detail;

// Writes in one of three ways. Counting only (no buffer). Into a buffer of exactly the counted
// size: a large document written into a growing buffer would touch and copy about twice its
// size in fresh memory, which costs more than a second pass over the value. Or through a small
// buffer of its own into a stream, so that a large document is never whole in memory.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(uint8_t* out) : out_(out), room_(SIZE_MAX) {}
  explicit JsonWriter(OutputStream& sink)
      : sink_(&sink), buffer_(kStreamBuffer), out_(buffer_.data()), room_(kStreamBuffer) {}
  std::size_t Size() const { return written_ + at_; }

  // Hands what the buffer holds to the stream.
  void Flush() {
    if (sink_ == nullptr || at_ == 0) return;
    sink_->Write(ByteView(out_, at_));
    written_ += at_;
    at_ = 0;
  }

  void Raw(std::string_view text) {
    if (out_ == nullptr) {
      at_ += text.size();
      return;
    }
    const char* from = text.data();
    std::size_t left = text.size();
    while (left > room_ - at_) {
      const std::size_t part = room_ - at_;
      std::memcpy(out_ + at_, from, part);
      at_ += part;
      from += part;
      left -= part;
      Flush();
    }
    if (left != 0) std::memcpy(out_ + at_, from, left);
    at_ += left;
  }
  void Raw(char c) {
    if (out_ != nullptr) {
      if (at_ == room_) Flush();
      out_[at_] = static_cast<uint8_t>(c);
    }
    ++at_;
  }

  void Integer(int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    Raw(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  }

  void String(std::string_view text) {
    Raw('"');
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t plain = at;
      while (plain < text.size() && kPlain[static_cast<uint8_t>(text[plain])]) ++plain;
      Raw(text.substr(at, plain - at));
      at = plain;
      if (at < text.size()) at = Escape(text, at);
    }
    Raw('"');
  }

  // Objects and arrays: Open, then Next before each member or element, then Close.
  void Open(char bracket) {
    Raw(bracket);
    ++depth_;
    first_ = true;
  }
  void Next() {
    Raw(first_ ? "\n" : ",\n");
    first_ = false;
    Indent();
  }
  void Close(char bracket) {
    --depth_;
    if (!first_) {
      Raw('\n');
      Indent();
    }
    Raw(bracket);
    first_ = false;
  }
  void Name(std::string_view name) {
    Next();
    String(name);
    Raw(": ");
  }

 private:
  // Bytes written as they are; every other byte is escaped.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
    for (char c : std::string_view("\"\\<>&'+`")) plain[static_cast<uint8_t>(c)] = false;
    return plain;
  }();

  void Unit(uint32_t unit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                      kHex[unit & 0xF]};
    Raw(std::string_view(escape, 6));
  }

  // Writes the escape of the character at `at`; returns the offset after it. Bytes that are not
  // valid UTF-8 (the reader never produces them) are written as U+FFFD, one per byte.
  std::size_t Escape(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t c = byte(at);
    if (c < 0x80) {
      switch (c) {
        case '\\': Raw("\\\\"); break;
        case '\b': Raw("\\b"); break;
        case '\t': Raw("\\t"); break;
        case '\n': Raw("\\n"); break;
        case '\f': Raw("\\f"); break;
        case '\r': Raw("\\r"); break;
        default: Unit(c);
      }
      return at + 1;
    }
    int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    uint32_t code = length == 0 ? 0 : c & (0xFF >> (length + 1));
    bool valid = length > 0 && c <= 0xF4 && text.size() - at >= static_cast<std::size_t>(length);
    for (int i = 1; valid && i < length; ++i) {
      uint8_t next = byte(at + i);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && (code < 0x10000 || code > 0x10FFFF)) &&
            !(code >= 0xD800 && code <= 0xDFFF);
    if (!valid) {
      Unit(0xFFFD);
      return at + 1;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      Unit(0xD800 + (code >> 10));
      Unit(0xDC00 + (code & 0x3FF));
    } else {
      Unit(code);
    }
    return at + static_cast<std::size_t>(length);
  }

  void Indent() {
    static constexpr std::string_view kSpaces = "                                                                ";
    std::size_t width = static_cast<std::size_t>(depth_) * 2;
    for (; width > kSpaces.size(); width -= kSpaces.size()) Raw(kSpaces);
    Raw(kSpaces.substr(0, width));
  }

  static constexpr std::size_t kStreamBuffer = std::size_t{64} << 10;

  OutputStream* sink_ = nullptr;
  Bytes buffer_;
  uint8_t* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t written_ = 0;  // handed to the stream
  std::size_t at_ = 0;
  int depth_ = 0;
  bool first_ = true;
};

// A member without value is left out. The records hold an absent text as an empty one.
template <typename T>
bool HasValue(const T& value) {
  if constexpr (IsOptional<T>::value) return value.has_value();
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Sha256Text>) return !value.empty();
  else return true;
}

// Re-lays a raw value out in the documents' layout and escaping.
void WriteElement(JsonWriter& out, simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object object = value.get_object().value_unsafe();
      out.Open('{');
      for (auto field : object) {
        out.Name(field.key);
        WriteElement(out, field.value);
      }
      out.Close('}');
      return;
    }
    case element_type::ARRAY: {
      simdjson::dom::array array = value.get_array().value_unsafe();
      out.Open('[');
      for (auto item : array) {
        out.Next();
        WriteElement(out, item);
      }
      out.Close(']');
      return;
    }
    case element_type::STRING: out.String(value.get_string().value_unsafe()); return;
    default: out.Raw(simdjson::minify(value)); return;
  }
}

template <typename T>
void WriteValue(JsonWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    out.Integer(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.Raw(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.String(value);
  } else if constexpr (std::is_same_v<T, Sha256Text>) {
    Sha256Text::Room room;
    out.String(value.View(room));
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    // Digits, '-', ':', 'T', '.' and the offset's sign: nothing to escape, and the sign stays
    // readable ("+00:00", not "\u002B00:00").
    out.Raw('"');
    out.Raw(FormatTimestamp(value));
    out.Raw('"');
  } else if constexpr (std::is_same_v<T, RawJson>) {
    simdjson::dom::parser parser;
    auto parsed = parser.parse(value.Text());
    if (parsed.error() != simdjson::SUCCESS) throw InvalidDataError("a raw JSON value holds no valid JSON");
    WriteElement(out, parsed.value_unsafe());
  } else if constexpr (IsOptional<T>::value) {
    if (value) WriteValue(out, *value);
    else out.Raw("null");
  } else if constexpr (IsOrderedMap<T>::value || IsSortedMap<T>::value) {
    out.Open('{');
    for (const auto& [key, entry] : value) {
      out.Name(key);
      WriteValue(out, entry);
    }
    out.Close('}');
  } else if constexpr (IsVector<T>::value) {
    out.Open('[');
    for (const auto& item : value) {
      out.Next();
      WriteValue(out, item);
    }
    out.Close(']');
  } else {
    static_assert(IsRecord<T>, "not a type of the encoding");
    out.Open('{');
    ForEachMember<T>([&](const auto& member) {
      const auto& member_value = (value.*member.get)();
      if (!HasValue(member_value)) return;
      out.Name(member.name);
      WriteValue(out, member_value);
    });
    out.Close('}');
  }
}

}  // namespace

template <Document T>
Bytes Write(const T& value) {
  JsonWriter counter;
  WriteValue(counter, value);
  Bytes bytes(counter.Size());
  JsonWriter out(bytes.data());
  WriteValue(out, value);
  return bytes;
}

template <Document T>
void Write(const T& value, OutputStream& out) {
  JsonWriter writer(out);
  WriteValue(writer, value);
  writer.Flush();
}

#define ZM_FORMAT_WRITE(...)                                   \
  template Bytes Write<__VA_ARGS__>(const __VA_ARGS__&); \
  template void Write<__VA_ARGS__>(const __VA_ARGS__&, OutputStream&);
#define ZM_FORMAT_INSTANTIATE(type, name) ZM_FORMAT_WRITE(type)
ZM_FORMAT_DOCUMENTS(ZM_FORMAT_INSTANTIATE)
#undef ZM_FORMAT_INSTANTIATE
#undef ZM_FORMAT_WRITE

}  // namespace zm::Format
