// Format::Read: simdjson parses and validates the text (syntax, UTF-8, number grammar, nesting);
// this file walks the parsed document once, in document order, into the typed records.
#include <simdjson.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/errors.h"
#include "updates/format.h"
#include "updates/format_members.h"
#include "updates/format_scan.h"

namespace zm::Format {
namespace {

using namespace zm::format_detail;
using simdjson::dom::element;
using simdjson::dom::element_type;

// simdjson counts the innermost value as a level of its own: 64 nested empty containers pass,
// 64 containers around a scalar do not.
constexpr std::size_t kMaxDepth = 64;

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

std::string_view KindOf(element value) {
  switch (value.type()) {
    case element_type::OBJECT: return "an object";
    case element_type::ARRAY: return "an array";
    case element_type::STRING: return "a string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "a number";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "a value";
}

[[noreturn]] void Expected(std::string_view wanted, element value) {
  Fail("expected " + std::string(wanted) + ", got " + std::string(KindOf(value)));
}

int64_t ReadInteger(element value, int64_t low, int64_t high) {
  switch (value.type()) {
    case element_type::INT64: {
      int64_t number = value.get_int64().value_unsafe();
      if (number < low || number > high) Fail("the number " + std::to_string(number) + " is out of range");
      return number;
    }
    case element_type::UINT64:
      Fail("the number " + std::to_string(value.get_uint64().value_unsafe()) + " is out of range");
    case element_type::DOUBLE: Fail("expected an integer, got a number with a fraction or an exponent");
    default: Expected("an integer", value);
  }
}

RawJson::Kind RawKind(element value) {
  switch (value.type()) {
    case element_type::OBJECT: return RawJson::Kind::Object;
    case element_type::ARRAY: return RawJson::Kind::Array;
    case element_type::STRING: return RawJson::Kind::String;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return RawJson::Kind::Number;
    case element_type::BOOL: return value.get_bool().value_unsafe() ? RawJson::Kind::True : RawJson::Kind::False;
    case element_type::NULL_VALUE: return RawJson::Kind::Null;
  }
  return RawJson::Kind::Null;
}

template <typename T>
T ReadAs(element value);

// A map value or list element: null has no place in the engine's collections.
template <typename T>
T ReadEntry(element value) {
  if (value.is_null()) Fail("null is not allowed here");
  return ReadAs<T>(value);
}

template <typename T, std::size_t... I>
void ReadMember(std::string_view name, element value, Slots<T>& slots, std::index_sequence<I...>) {
  // Unknown names match nothing and are passed over with their whole value.
  (void)((name == std::get<I>(Record<T>::kMembers).name
              ? (std::get<I>(slots) = ReadAs<std::tuple_element_t<I, Slots<T>>>(value), true)
              : false) ||
         ...);
}

template <typename T>
T ReadRecord(element value) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) Expected("an object", value);
  Slots<T> slots{};
  constexpr auto kCount = std::tuple_size_v<Slots<T>>;
  for (auto field : object) {
    try {
      ReadMember<T>(field.key, field.value, slots, std::make_index_sequence<kCount>{});
    } catch (Fault& fault) {
      fault.steps.push_back(NameStep(field.key));
      throw;
    }
  }
  return std::make_from_tuple<T>(std::move(slots));
}

template <typename Map>
Map ReadMap(element value) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) Expected("an object", value);
  Map map;
  if constexpr (IsOrderedMap<Map>::value) map.reserve(object.size());
  for (auto field : object) {
    try {
      auto entry = ReadEntry<typename Map::value_type::second_type>(field.value);
      if constexpr (IsOrderedMap<Map>::value) map.Set(std::string(field.key), std::move(entry));
      else map.insert_or_assign(std::string(field.key), std::move(entry));
    } catch (Fault& fault) {
      fault.steps.push_back("[" + Quoted(field.key) + "]");
      throw;
    }
  }
  return map;
}

template <typename List>
List ReadList(element value) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) Expected("an array", value);
  List list;
  list.reserve(array.size());
  std::size_t index = 0;
  for (element item : array) {
    try {
      list.push_back(ReadEntry<typename List::value_type>(item));
    } catch (Fault& fault) {
      fault.steps.push_back("[" + std::to_string(index) + "]");
      throw;
    }
    ++index;
  }
  return list;
}

template <typename T>
T ReadAs(element value) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(
        ReadInteger(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ReadInteger(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  } else if constexpr (std::is_same_v<T, bool>) {
    bool flag = false;
    if (value.get(flag) != simdjson::SUCCESS) Expected("true or false", value);
    return flag;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_null()) return {};
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) Expected("a string", value);
    return std::string(text);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) Expected("a timestamp string", value);
    auto stamp = ParseTimestamp(text);
    if (!stamp) Fail(Quoted(text) + " is not an ISO 8601 date and time");
    return *stamp;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return RawJson(RawKind(value), simdjson::minify(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) return std::nullopt;
    return ReadAs<typename T::value_type>(value);
  } else if constexpr (IsOrderedMap<T>::value || IsSortedMap<T>::value) {
    return ReadMap<T>(value);
  } else if constexpr (IsVector<T>::value) {
    return ReadList<T>(value);
  } else {
    static_assert(IsRecord<T>, "not a type of the encoding");
    return ReadRecord<T>(value);
  }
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
  std::string reason;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    Refuse(kType, "the document begins with a byte-order mark");
  }
  {
    simdjson::dom::parser parser;
    if (parser.allocate(bytes.size(), kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
    // simdjson copies the input with memcpy, which must not see the null pointer of an empty buffer.
    static constexpr uint8_t kNoBytes[1] = {0};
    auto parsed = parser.parse(bytes.empty() ? kNoBytes : bytes.data(), bytes.size());
    if (parsed.error() == simdjson::MEMALLOC) throw std::bad_alloc();
    if (parsed.error() != simdjson::SUCCESS) {
      reason = simdjson::error_message(parsed.error());
      if (auto where = LocateSyntaxError(AsText(bytes), kMaxDepth)) reason += " (" + *where + ")";
    } else {
      element root = parsed.value_unsafe();
      if (root.is_null()) throw InvalidDataError("empty " + std::string(kType));
      try {
        return ReadAs<T>(root);
      } catch (const Fault& fault) {
        reason = fault.Describe();
      }
    }
  }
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
