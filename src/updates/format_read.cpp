// Format::Read: one forward pass over the text (format_cursor.h) straight into the typed
// records. A member the record does not know is passed over and checked, but nothing is built
// from it, so a document costs its records and nothing for what they leave out.
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "updates/errors.h"
#include "updates/format.h"
#include "updates/format_cursor.h"
#include "updates/format_members.h"

namespace zm::Format {
namespace {

using namespace zm::format_detail;

// A document that does not fit its type. Thrown inside the walk; each enclosing member, key or
// element adds its step on the way out, so the path costs nothing unless something is wrong.
struct Fault {
  std::string what;
  std::vector<std::string> steps;  // innermost first

  std::string Describe() const {
    if (steps.empty()) return what;
    std::string path = "$";
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) path += *step;
    return what + " at " + path;
  }
};

// A raw value that the JSON library cannot lay out again (a number beyond a double's range).
struct RawFault {
  simdjson::error_code code;
  std::size_t at;
};

[[noreturn]] void Fail(std::string what) { throw Fault{std::move(what), {}}; }

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `.name` for a plain identifier, `["name"]` for anything else (paths, versions, hashes).
std::string NameStep(std::string_view name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) plain = false;
  }
  return plain ? "." + std::string(name) : "[" + Quoted(name) + "]";
}

std::string_view KindOf(ValueKind kind) {
  switch (kind) {
    case ValueKind::Object: return "an object";
    case ValueKind::Array: return "an array";
    case ValueKind::String: return "a string";
    case ValueKind::Number: return "a number";
    case ValueKind::True:
    case ValueKind::False: return "a boolean";
    case ValueKind::Null: return "null";
  }
  return "a value";
}

// A value of the wrong kind. It is passed over first, so that a value that is not even valid
// JSON is reported as such.
[[noreturn]] void Mismatch(JsonCursor& cursor, std::string_view wanted, ValueKind kind) {
  cursor.Skip();
  Fail("expected " + std::string(wanted) + ", got " + std::string(KindOf(kind)));
}

int64_t ReadInteger(JsonCursor& cursor, int64_t low, int64_t high) {
  const ValueKind kind = cursor.Peek();
  if (kind != ValueKind::Number) Mismatch(cursor, "an integer", kind);
  const JsonCursor::NumberToken number = cursor.Number();
  if (!number.integer) Fail("expected an integer, got a number with a fraction or an exponent");
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
  if (error != std::errc() || end != number.text.data() + number.text.size() || value < low || value > high) {
    Fail("the number " + (error == std::errc() ? std::to_string(value) : std::string(number.text)) + " is out of range");
  }
  return value;
}

// A text member's string, decoded (pointing into the document, or into scratch when it had
// escapes); none for null.
std::optional<std::string_view> ReadText(JsonCursor& cursor, std::string& scratch) {
  const ValueKind kind = cursor.Peek();
  if (kind == ValueKind::Null) {
    cursor.Null();
    return std::nullopt;
  }
  if (kind != ValueKind::String) Mismatch(cursor, "a string", kind);
  return cursor.String(scratch);
}

RawJson::Kind RawKind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Object: return RawJson::Kind::Object;
    case ValueKind::Array: return RawJson::Kind::Array;
    case ValueKind::String: return RawJson::Kind::String;
    case ValueKind::Number: return RawJson::Kind::Number;
    case ValueKind::True: return RawJson::Kind::True;
    case ValueKind::False: return RawJson::Kind::False;
    case ValueKind::Null: return RawJson::Kind::Null;
  }
  return RawJson::Kind::Null;
}

// A raw value keeps the compact text that the JSON library gives for it, so that a value read,
// written and read again is the same text. Raw values are the channel's small login and address
// members; only their own bytes are parsed a second time.
RawJson ReadRaw(JsonCursor& cursor) {
  const ValueKind kind = cursor.Peek();
  const std::size_t start = cursor.Offset();
  const std::string_view span = cursor.SkipSpan();
  simdjson::dom::parser parser;
  // The library counts the innermost scalar as a level of its own.
  if (parser.allocate(span.size(), kMaxNesting + 1) != simdjson::SUCCESS) throw std::bad_alloc();
  const simdjson::padded_string copy(span);
  auto parsed = parser.parse(copy);
  if (parsed.error() == simdjson::MEMALLOC) throw std::bad_alloc();
  if (parsed.error() != simdjson::SUCCESS) throw RawFault{parsed.error(), start};
  return RawJson(RawKind(kind), simdjson::minify(parsed.value_unsafe()));
}

template <typename T>
T ReadAs(JsonCursor& cursor);

// A map value or list element: null has no place in the engine's collections.
template <typename T>
T ReadEntry(JsonCursor& cursor) {
  if (cursor.Peek() == ValueKind::Null) {
    cursor.Null();
    Fail("null is not allowed here");
  }
  return ReadAs<T>(cursor);
}

// Reads the member's value into its slot; false for a name the record does not know.
template <typename T, std::size_t... I>
bool ReadMember(std::string_view name, JsonCursor& cursor, Slots<T>& slots, std::index_sequence<I...>) {
  return ((name == std::get<I>(Record<T>::kMembers).name
               ? (std::get<I>(slots) = ReadAs<std::tuple_element_t<I, Slots<T>>>(cursor), true)
               : false) ||
          ...);
}

template <typename T>
T ReadRecord(JsonCursor& cursor) {
  const ValueKind kind = cursor.Peek();
  if (kind != ValueKind::Object) Mismatch(cursor, "an object", kind);
  Slots<T> slots{};
  constexpr auto kCount = std::tuple_size_v<Slots<T>>;
  if (cursor.EnterObject()) {
    std::string scratch;
    do {
      const std::string_view name = cursor.Key(scratch);
      try {
        // Unknown names match nothing and are passed over with their whole value.
        if (!ReadMember<T>(name, cursor, slots, std::make_index_sequence<kCount>{})) cursor.Skip();
      } catch (Fault& fault) {
        fault.steps.push_back(NameStep(name));
        throw;
      }
    } while (cursor.NextMember());
  }
  return std::make_from_tuple<T>(std::move(slots));
}

// A list that reaches this many entries counts the rest before it grows again and then grows
// once: a very large one would otherwise hold its old and its new storage at once while it
// doubles (1.5 to 2 times its size at the peak). The look-ahead costs a pass over the rest of
// its text, quick since it builds nothing but not free, so smaller ones just double: their
// transient stays below about 60 MB. Maps keep their entries in blocks and need no count.
constexpr std::size_t kCountAheadAt = std::size_t{1} << 19;

// An ordered map that reaches this many entries takes the rest in batches (OrderedMap::SetEach),
// since its index no longer fits the caches.
constexpr std::size_t kBatchFrom = 4096;
constexpr std::size_t kBatch = 64;

template <typename Map>
Map ReadMap(JsonCursor& cursor) {
  const ValueKind kind = cursor.Peek();
  if (kind != ValueKind::Object) Mismatch(cursor, "an object", kind);
  Map map;
  if (!cursor.EnterObject()) return map;
  std::string scratch;
  std::vector<std::pair<std::string, typename Map::value_type::second_type>> batch;
  do {
    const std::string_view key = cursor.Key(scratch);
    try {
      auto entry = ReadEntry<typename Map::value_type::second_type>(cursor);
      if constexpr (IsOrderedMap<Map>::value) {
        if (map.size() < kBatchFrom) {
          map.Set(std::string(key), std::move(entry));
        } else {
          if (batch.empty()) batch.reserve(kBatch);
          batch.emplace_back(std::string(key), std::move(entry));
          if (batch.size() == kBatch) {
            map.SetEach(batch);
            batch.clear();
          }
        }
      } else {
        map.insert_or_assign(std::string(key), std::move(entry));
      }
    } catch (Fault& fault) {
      fault.steps.push_back("[" + Quoted(key) + "]");
      throw;
    }
  } while (cursor.NextMember());
  if constexpr (IsOrderedMap<Map>::value) map.SetEach(batch);
  return map;
}

template <typename List>
List ReadList(JsonCursor& cursor) {
  const ValueKind kind = cursor.Peek();
  if (kind != ValueKind::Array) Mismatch(cursor, "an array", kind);
  List list;
  if (!cursor.EnterArray()) return list;
  std::size_t index = 0;
  do {
    if (index == kCountAheadAt) list.reserve(index + cursor.CountElementsAhead());
    try {
      list.push_back(ReadEntry<typename List::value_type>(cursor));
    } catch (Fault& fault) {
      fault.steps.push_back("[" + std::to_string(index) + "]");
      throw;
    }
    ++index;
  } while (cursor.NextElement());
  return list;
}

template <typename T>
T ReadAs(JsonCursor& cursor) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(
        ReadInteger(cursor, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ReadInteger(cursor, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  } else if constexpr (std::is_same_v<T, bool>) {
    const ValueKind kind = cursor.Peek();
    if (kind != ValueKind::True && kind != ValueKind::False) Mismatch(cursor, "true or false", kind);
    return cursor.Boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string scratch;
    const std::optional<std::string_view> text = ReadText(cursor, scratch);
    if (!text) return {};
    return text->data() == scratch.data() ? std::move(scratch) : std::string(*text);
  } else if constexpr (std::is_same_v<T, Sha256Text>) {
    std::string scratch;
    const std::optional<std::string_view> text = ReadText(cursor, scratch);
    return text ? Sha256Text(*text) : Sha256Text();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    const ValueKind kind = cursor.Peek();
    if (kind != ValueKind::String) Mismatch(cursor, "a timestamp string", kind);
    std::string scratch;
    const std::string_view text = cursor.String(scratch);
    auto stamp = ParseTimestamp(text);
    if (!stamp) Fail(Quoted(text) + " is not an ISO 8601 date and time");
    return *stamp;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return ReadRaw(cursor);
  } else if constexpr (IsOptional<T>::value) {
    if (cursor.Peek() == ValueKind::Null) {
      cursor.Null();
      return std::nullopt;
    }
    return ReadAs<typename T::value_type>(cursor);
  } else if constexpr (IsOrderedMap<T>::value || IsSortedMap<T>::value) {
    return ReadMap<T>(cursor);
  } else if constexpr (IsVector<T>::value) {
    return ReadList<T>(cursor);
  } else {
    static_assert(IsRecord<T>, "not a type of the encoding");
    return ReadRecord<T>(cursor);
  }
}

// The JSON library's own words for each kind of syntax fault.
simdjson::error_code CodeOf(SyntaxProblem problem) {
  switch (problem) {
    case SyntaxProblem::Empty: return simdjson::EMPTY;
    case SyntaxProblem::Structure: return simdjson::TAPE_ERROR;
    case SyntaxProblem::Utf8: return simdjson::UTF8_ERROR;
    case SyntaxProblem::UnescapedChar: return simdjson::UNESCAPED_CHARS;
    case SyntaxProblem::UnclosedString: return simdjson::UNCLOSED_STRING;
    case SyntaxProblem::Escape: return simdjson::STRING_ERROR;
    case SyntaxProblem::Number: return simdjson::NUMBER_ERROR;
    case SyntaxProblem::TrueAtom: return simdjson::T_ATOM_ERROR;
    case SyntaxProblem::FalseAtom: return simdjson::F_ATOM_ERROR;
    case SyntaxProblem::NullAtom: return simdjson::N_ATOM_ERROR;
    case SyntaxProblem::TooDeep: return simdjson::DEPTH_ERROR;
  }
  return simdjson::TAPE_ERROR;
}

std::string Located(simdjson::error_code code, std::string_view text, std::size_t at) {
  return std::string(simdjson::error_message(code)) + " (" + LineAndByte(text, at) + ")";
}

[[noreturn]] void Refuse(std::string_view type, const std::string& reason) {
  try {
    throw JsonError(reason);
  } catch (const JsonError&) {
    std::throw_with_nested(InvalidDataError("not a valid " + std::string(type) + ": " + reason));
  }
}

}  // namespace

template <Document T>
T Read(ByteView bytes) {
  constexpr std::string_view kType = TypeName<T>();
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    Refuse(kType, "the document begins with a byte-order mark");
  }
  const std::string_view text = AsText(bytes);
  std::string reason;
  try {
    JsonCursor cursor(text);
    if (cursor.Peek() != ValueKind::Null) {
      T value = ReadAs<T>(cursor);
      cursor.Finish();
      return value;
    }
    cursor.Null();
    cursor.Finish();
  } catch (const SyntaxFault& fault) {
    reason = Located(CodeOf(fault.problem), text, fault.at);
  } catch (const RawFault& fault) {
    reason = Located(fault.code, text, fault.at);
  } catch (const Fault& fault) {
    reason = fault.Describe();
  }
  if (reason.empty()) throw InvalidDataError("empty " + std::string(kType));
  Refuse(kType, reason);
}

#define ZM_FORMAT_READ(...) template __VA_ARGS__ Read<__VA_ARGS__>(ByteView);
ZM_FORMAT_READ(ChannelFile)
ZM_FORMAT_READ(SignatureFile)
ZM_FORMAT_READ(Manifest)
ZM_FORMAT_READ(DeltaManifest)
ZM_FORMAT_READ(FileRef)
ZM_FORMAT_READ(LauncherRelease)
ZM_FORMAT_READ(FileEntry)
ZM_FORMAT_READ(PackRef)
ZM_FORMAT_READ(InstalledState)
ZM_FORMAT_READ(Journal)
ZM_FORMAT_READ(JournalStep)
ZM_FORMAT_READ(LoginFile)
ZM_FORMAT_READ(LoginValues)
ZM_FORMAT_READ(SkipList)
ZM_FORMAT_READ(FileRefMap)
ZM_FORMAT_READ(DeltaRefMap)
ZM_FORMAT_READ(FileMap)
ZM_FORMAT_READ(PatchMap)
ZM_FORMAT_READ(LoginMap)
ZM_FORMAT_READ(std::vector<JournalStep>)
ZM_FORMAT_READ(std::vector<PackRef>)
ZM_FORMAT_READ(int32_t)
ZM_FORMAT_READ(int64_t)
ZM_FORMAT_READ(bool)
ZM_FORMAT_READ(std::optional<bool>)
ZM_FORMAT_READ(std::string)
ZM_FORMAT_READ(Timestamp)
ZM_FORMAT_READ(RawJson)
ZM_FORMAT_READ(std::optional<RawJson>)
#undef ZM_FORMAT_READ

}  // namespace zm::Format
