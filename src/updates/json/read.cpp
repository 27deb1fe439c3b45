// Format::Read: simdjson's On-Demand parser indexes the text once, and the reader walks that
// index once, straight into the typed records. A member the record does not know is walked and
// checked as strictly as the rest (syntax, escapes, number grammar, nesting), but nothing is
// built from it. A large manifest or delta is handed to the parser with its file list in
// windows (format_list_cuts.h), so that the index never holds more than a window of the list,
// and a list refused at an entry is refused without indexing the rest.
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/common/errors.h"
#include "updates/json/format.h"
#include "updates/json/list_cuts.h"
#include "updates/json/members.h"
#include "updates/json/place.h"

namespace zm::Format {
namespace {

namespace od = simdjson::ondemand;
using namespace zm::format_detail;
using simdjson::error_code;

// Open objects and arrays at most; scalars inside the innermost one add no level.
constexpr std::size_t kMaxNesting = 64;

// A fault of the JSON text: the library's code for it and the byte where it lies, or none when
// it lies where the parser stopped.
struct SyntaxFault {
  error_code code;
  const char* at;
};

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

void Check(error_code code, const char* at = nullptr) {
  if (code != simdjson::SUCCESS) throw SyntaxFault{code, at};
}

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

// One document's walk: where its text ends (for strings read in place) and how many objects and
// arrays are open around the value being read.
struct Walk {
  const char* end;
  std::size_t depth = 0;
};

// Counts an object or array that opens at `at` for as long as it is open.
class Level {
 public:
  Level(Walk& walk, const char* at) : walk_(walk) {
    if (walk.depth == kMaxNesting) throw SyntaxFault{simdjson::DEPTH_ERROR, at};
    ++walk.depth;
  }
  ~Level() { --walk_.depth; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  Walk& walk_;
};

// The value's token as the parser's index has it: from its first byte to the next token. A value
// is either the document itself or a value inside it, and the two give it in different ways.
template <typename V>
std::string_view RawToken(V& value) {
  if constexpr (std::is_same_v<V, od::document>) {
    std::string_view token;
    Check(value.raw_json_token().get(token));
    return token;
  } else {
    return value.raw_json_token();
  }
}

template <typename V>
const char* Start(V& value) {
  return RawToken(value).data();
}

// A scalar's token as written, without the white space after it.
template <typename V>
std::string_view Token(V& value) {
  std::string_view token = RawToken(value);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
    token.remove_suffix(1);
  return token;
}

template <typename V>
od::json_type KindOf(V& value) {
  od::json_type kind{};
  Check(value.type().get(kind), Start(value));
  return kind;
}

std::string_view Described(od::json_type kind) {
  switch (kind) {
    case od::json_type::object: return "an object";
    case od::json_type::array: return "an array";
    case od::json_type::string: return "a string";
    case od::json_type::number: return "a number";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  return "a value";
}

// The text of a string whose bytes begin at `text` (after its opening quote), when it holds no
// escape. The parser's first stage has checked that every string is closed and is UTF-8 without
// control characters, so such a string is its own bytes up to the next quote.
std::optional<std::string_view> Unescaped(const Walk& walk, const char* text) {
  const auto* quote = static_cast<const char*>(std::memchr(text, '"', static_cast<std::size_t>(walk.end - text)));
  if (quote == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(quote - text);
  if (std::memchr(text, '\\', length) != nullptr) return std::nullopt;
  return std::string_view(text, length);
}

// A string value with its escapes decoded: the document's own bytes when it has none, else the
// parser's copy. Valid for as long as the parser.
template <typename V>
std::string_view StringOf(Walk& walk, V& value) {
  const char* at = Start(value);
  if (const auto plain = Unescaped(walk, at + 1)) {
    od::raw_json_string raw;
    Check(value.get_raw_json_string().get(raw), at);
    return *plain;
  }
  std::string_view text;
  Check(value.get_string().get(text), at);
  return text;
}

// A member's name with its escapes decoded, as StringOf gives a value.
std::string_view KeyOf(Walk& walk, od::field& field) {
  const char* text = field.key().raw();
  if (const auto plain = Unescaped(walk, text)) return *plain;
  std::string_view key;
  Check(field.unescaped_key().get(key), text - 1);
  return key;
}

template <typename V>
void ReadNull(V& value) {
  const char* at = Start(value);
  bool null = false;
  if (value.is_null().get(null) != simdjson::SUCCESS || !null) throw SyntaxFault{simdjson::N_ATOM_ERROR, at};
}

// Whether a number token follows JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?.
// simdjson refuses a number beyond a double's range or an integer beyond 64 bits with the same
// code as a broken one; JSON sets no range, and a member that is skipped must not fail for it.
bool IsJsonNumber(std::string_view token) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at > start;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') ++at;
  else if (!digits()) return false;
  if (at < token.size() && token[at] == '.' && (++at, !digits())) return false;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

// A number as simdjson reads it; none for one that JSON allows but simdjson cannot hold.
template <typename V>
std::optional<od::number> NumberOf(V& value, std::string_view token) {
  od::number number;
  const error_code code = value.get_number().get(number);
  if (code == simdjson::NUMBER_ERROR && IsJsonNumber(token)) return std::nullopt;
  Check(code, token.data());
  return number;
}

template <typename V>
bool ReadBoolean(V& value) {
  const char* at = Start(value);
  bool flag = false;
  if (value.get_bool().get(flag) != simdjson::SUCCESS)
    throw SyntaxFault{*at == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR, at};
  return flag;
}

// Calls each(name, value) for every member of the object `value`, in document order.
template <typename V, typename Each>
void EachMember(Walk& walk, V& value, Each&& each) {
  const char* at = Start(value);
  const Level level(walk, at);
  od::object object;
  Check(value.get_object().get(object), at);
  for (auto member : object) {
    od::field field;
    Check(std::move(member).get(field));
    const std::string_view name = KeyOf(walk, field);
    od::value inner = field.value();
    each(name, inner);
  }
}

// Calls each(element) for every element of the array `value`, in order. Given `count`, first
// sets it to the number of elements: counting walks the parser's index and builds nothing.
template <typename V, typename Each>
void EachElement(Walk& walk, V& value, Each&& each, std::size_t* count = nullptr) {
  const char* at = Start(value);
  const Level level(walk, at);
  od::array array;
  Check(value.get_array().get(array), at);
  // A fault that stops the count lies where the parser stopped.
  if (count != nullptr) Check(array.count_elements().get(*count));
  for (auto element : array) {
    od::value inner;
    Check(std::move(element).get(inner));
    each(inner);
  }
}

// Passes over one whole value, checking it as reading it would, and keeps nothing of it.
template <typename V>
void Skip(Walk& walk, V& value) {
  switch (KindOf(value)) {
    case od::json_type::object:
      EachMember(walk, value, [&](std::string_view, od::value& inner) { Skip(walk, inner); });
      return;
    case od::json_type::array:
      EachElement(walk, value, [&](od::value& inner) { Skip(walk, inner); });
      return;
    case od::json_type::string: StringOf(walk, value); return;
    case od::json_type::number: NumberOf(value, Token(value)); return;
    case od::json_type::boolean: ReadBoolean(value); return;
    case od::json_type::null: ReadNull(value); return;
  }
}

// A value of the wrong kind. It is passed over first, so that a value that is not even valid
// JSON is reported as such.
template <typename V>
[[noreturn]] void Mismatch(Walk& walk, V& value, std::string_view wanted, od::json_type kind) {
  Skip(walk, value);
  Fail("expected " + std::string(wanted) + ", got " + std::string(Described(kind)));
}

template <typename V>
int64_t ReadInteger(Walk& walk, V& value, int64_t low, int64_t high) {
  const od::json_type kind = KindOf(value);
  if (kind != od::json_type::number) Mismatch(walk, value, "an integer", kind);
  const std::string_view token = Token(value);
  const std::optional<od::number> number = NumberOf(value, token);
  if (token.find_first_of(".eE") != std::string_view::npos)
    Fail("expected an integer, got a number with a fraction or an exponent");
  if (!number || !number->is_int64() || number->get_int64() < low || number->get_int64() > high)
    Fail("the number " + std::string(token) + " is out of range");
  return number->get_int64();
}

// A text member's string, decoded; none for null.
template <typename V>
std::optional<std::string_view> ReadText(Walk& walk, V& value) {
  const od::json_type kind = KindOf(value);
  if (kind == od::json_type::null) {
    ReadNull(value);
    return std::nullopt;
  }
  if (kind != od::json_type::string) Mismatch(walk, value, "a string", kind);
  return StringOf(walk, value);
}

RawJson::Kind RawKind(od::json_type kind, const char* at) {
  switch (kind) {
    case od::json_type::object: return RawJson::Kind::Object;
    case od::json_type::array: return RawJson::Kind::Array;
    case od::json_type::string: return RawJson::Kind::String;
    case od::json_type::number: return RawJson::Kind::Number;
    case od::json_type::boolean: return *at == 't' ? RawJson::Kind::True : RawJson::Kind::False;
    case od::json_type::null: return RawJson::Kind::Null;
  }
  return RawJson::Kind::Null;
}

// A raw value keeps the compact text that the JSON library gives for it, so that a value read,
// written and read again is the same text. Raw values are the channel's small login and address
// members; only their own bytes are parsed a second time.
template <typename V>
RawJson ReadRaw(Walk& walk, V& value, od::document& document) {
  const char* start = Start(value);
  const od::json_type type = KindOf(value);
  const RawJson::Kind kind = RawKind(type, start);
  const char* end = start + Token(value).size();
  Skip(walk, value);
  if (type == od::json_type::object || type == od::json_type::array) {
    // Walked to its closing bracket, the parser stands at what follows the value, or at the end.
    end = walk.end;
    if (const char* next = nullptr; document.current_location().get(next) == simdjson::SUCCESS) end = next;
  }
  simdjson::dom::parser parser;
  // The library counts the innermost scalar as a level of its own.
  if (parser.allocate(static_cast<std::size_t>(end - start), kMaxNesting + 1) != simdjson::SUCCESS)
    throw std::bad_alloc();
  const simdjson::padded_string copy(start, static_cast<std::size_t>(end - start));
  auto parsed = parser.parse(copy);
  if (parsed.error() == simdjson::MEMALLOC) throw std::bad_alloc();
  Check(parsed.error(), start);
  return RawJson(kind, simdjson::minify(parsed.value_unsafe()));
}

// The file lists of one document as the parser is handed them: the rest of the text, with "{}"
// standing in for each list, and then each list's windows, one at a time.
class ListWindows {
 public:
  ListWindows(std::string_view text, const WindowPlan& plan) : text_(text), plan_(plan) {
    std::size_t size = text.size();
    for (const ListCuts& list : plan.lists) size -= list.close - list.open - 1;
    outer_ = simdjson::padded_string(size);
    char* out = outer_.data();
    std::size_t from = 0;
    for (const ListCuts& list : plan.lists) {
      out = std::copy(text.data() + from, text.data() + list.open + 1, out);
      stand_ins_.push_back(out - 1);
      from = list.close;
    }
    std::copy(text.data() + from, text.data() + text.size(), out);
  }

  std::string_view Outer() const { return outer_; }

  // The list whose stand-in opens at `at` in the outer text, or null.
  const ListCuts* StandingAt(const char* at) const {
    for (std::size_t i = 0; i < stand_ins_.size(); ++i)
      if (stand_ins_[i] == at) return &plan_.lists[i];
    return nullptr;
  }

  // Calls each(document, end) with every window of `list` in order, as an object of its own:
  // '{', the members between two cuts, '}'. The document and the bytes up to `end` are valid
  // until `each` returns.
  template <typename Each>
  void EachWindow(const ListCuts& list, Each&& each) {
    const std::size_t capacity = plan_.widest + simdjson::SIMDJSON_PADDING;
    if (!window_) {
      window_ = std::make_unique<char[]>(capacity);
      if (parser_.allocate(plan_.widest, kMaxNesting + 2) != simdjson::SUCCESS)
        throw SyntaxFault{simdjson::MEMALLOC, nullptr};
    }
    for (std::size_t k = 0; k <= list.cuts.size(); ++k) {
      const std::size_t from = k == 0 ? list.open : list.cuts[k - 1];
      const std::size_t to = k == list.cuts.size() ? list.close : list.cuts[k];
      const std::size_t length = to - from + 1;
      window_[0] = '{';
      std::memcpy(window_.get() + 1, text_.data() + from + 1, length - 2);
      window_[length - 1] = '}';
      od::document document;
      Check(parser_.iterate(window_.get(), length, capacity).get(document));
      each(document, window_.get() + length);
    }
  }

 private:
  std::string_view text_;
  const WindowPlan& plan_;
  simdjson::padded_string outer_;
  std::vector<const char*> stand_ins_;  // the '{' of each list's "{}" in the outer text
  std::unique_ptr<char[]> window_;
  od::parser parser_;
};

// What the reading of one document needs at every value.
struct Reader {
  Walk walk;
  od::document* document;
  EntryCheck check = nullptr;  // for each entry of a file list, as it is read
  ListWindows* windows = nullptr;  // when the file list is read in windows

  template <typename T, typename V>
  T Read(V& value);

  // A map value or list element: null has no place in the engine's collections.
  template <typename T, typename V>
  T Entry(V& value) {
    if (KindOf(value) == od::json_type::null) {
      ReadNull(value);
      Fail("null is not allowed here");
    }
    return Read<T>(value);
  }

  // Reads the member's value into its slot; false for a name the record does not know.
  template <typename T, std::size_t... I>
  bool Member(std::string_view name, od::value& value, Slots<T>& slots, std::index_sequence<I...>) {
    return ((name == std::get<I>(Record<T>::kMembers).name
                 ? (std::get<I>(slots) = Read<std::tuple_element_t<I, Slots<T>>>(value), true)
                 : false) ||
            ...);
  }

  template <typename T, typename V>
  T ReadRecord(V& value) {
    const od::json_type kind = KindOf(value);
    if (kind != od::json_type::object) Mismatch(walk, value, "an object", kind);
    Slots<T> slots{};
    constexpr auto kCount = std::tuple_size_v<Slots<T>>;
    EachMember(walk, value, [&](std::string_view name, od::value& inner) {
      try {
        // Unknown names match nothing and are passed over with their whole value.
        if (!Member<T>(name, inner, slots, std::make_index_sequence<kCount>{})) Skip(walk, inner);
      } catch (Fault& fault) {
        fault.steps.push_back(NameStep(name));
        throw;
      }
    });
    return std::make_from_tuple<T>(std::move(slots));
  }

  // An ordered map that reaches this many entries takes the rest in batches
  // (OrderedMap::SetEach), since its index no longer fits the caches.
  static constexpr std::size_t kBatchFrom = 4096;
  static constexpr std::size_t kBatch = 64;

  template <typename Map, typename V>
  Map ReadMap(V& value) {
    using Value = typename Map::value_type::second_type;
    const od::json_type kind = KindOf(value);
    if (kind != od::json_type::object) Mismatch(walk, value, "an object", kind);
    Map map;
    std::vector<std::pair<std::string, Value>> batch;
    const auto add = [&](std::string_view key, od::value& inner) {
      try {
        Value entry = Entry<Value>(inner);
        if constexpr (std::is_same_v<Value, FileEntry>) {
          if (check != nullptr) check(key, entry);
        }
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
    };
    const ListCuts* list = nullptr;
    if constexpr (std::is_same_v<Map, FileMap>) {
      if (windows != nullptr) list = windows->StandingAt(Start(value));
    }
    if (list == nullptr) {
      EachMember(walk, value, add);
    } else {
      // The stand-in holds no member; the list's members come from its windows, each read as
      // the members of the list itself.
      EachMember(walk, value, [](std::string_view, od::value&) {});
      const char* const outer_end = walk.end;
      od::document* const outer_document = document;
      windows->EachWindow(*list, [&](od::document& window, const char* end) {
        walk.end = end;
        document = &window;
        EachMember(walk, window, add);
        if (const char* next = nullptr; window.current_location().get(next) == simdjson::SUCCESS)
          throw SyntaxFault{simdjson::TRAILING_CONTENT, next};
      });
      walk.end = outer_end;
      document = outer_document;
    }
    if constexpr (IsOrderedMap<Map>::value) map.SetEach(batch);
    return map;
  }

  template <typename List, typename V>
  List ReadList(V& value) {
    const od::json_type kind = KindOf(value);
    if (kind != od::json_type::array) Mismatch(walk, value, "an array", kind);
    List list;
    std::size_t count = 0;
    std::size_t index = 0;
    EachElement(
        walk, value,
        [&](od::value& inner) {
          // Sized once, a very large list never holds its old and its new storage at once.
          if (index == 0) list.reserve(count);
          try {
            list.push_back(Entry<typename List::value_type>(inner));
          } catch (Fault& fault) {
            fault.steps.push_back("[" + std::to_string(index) + "]");
            throw;
          }
          ++index;
        },
        &count);
    return list;
  }
};

template <typename T, typename V>
T Reader::Read(V& value) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(
        ReadInteger(walk, value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ReadInteger(walk, value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  } else if constexpr (std::is_same_v<T, bool>) {
    const od::json_type kind = KindOf(value);
    if (kind != od::json_type::boolean) Mismatch(walk, value, "true or false", kind);
    return ReadBoolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::optional<std::string_view> text = ReadText(walk, value);
    return text ? std::string(*text) : std::string();
  } else if constexpr (std::is_same_v<T, Sha256Text>) {
    const std::optional<std::string_view> text = ReadText(walk, value);
    return text ? Sha256Text(*text) : Sha256Text();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    const od::json_type kind = KindOf(value);
    if (kind != od::json_type::string) Mismatch(walk, value, "a timestamp string", kind);
    const std::string_view text = StringOf(walk, value);
    auto stamp = ParseTimestamp(text);
    if (!stamp) Fail(Quoted(text) + " is not an ISO 8601 date and time");
    return *stamp;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return ReadRaw(walk, value, *document);
  } else if constexpr (IsOptional<T>::value) {
    if (KindOf(value) == od::json_type::null) {
      ReadNull(value);
      return std::nullopt;
    }
    return Read<typename T::value_type>(value);
  } else if constexpr (IsOrderedMap<T>::value || IsSortedMap<T>::value) {
    return ReadMap<T>(value);
  } else if constexpr (IsVector<T>::value) {
    return ReadList<T>(value);
  } else {
    static_assert(IsRecord<T>, "not a type of the encoding");
    return ReadRecord<T>(value);
  }
}

std::string Located(error_code code, std::string_view text, std::size_t at) {
  return std::string(simdjson::error_message(code)) + " (" + LineAndByte(text, at) + ")";
}

[[noreturn]] void Refuse(std::string_view type, const std::string& reason) {
  try {
    throw JsonError(reason);
  } catch (const JsonError&) {
    std::throw_with_nested(InvalidDataError("not a valid " + std::string(type) + ": " + reason));
  }
}

// Where a syntax fault lies: where the walk saw it, else where the parser stopped, else (for the
// faults the first stage finds in the whole text, which it reports without a place) the first
// byte that makes it.
std::size_t PlaceOf(const SyntaxFault& fault, std::string_view text, od::document* document) {
  const char* at = fault.at;
  if (fault.code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return text.size();
  if (at == nullptr && document != nullptr) {
    const char* stopped = nullptr;
    at = document->current_location().get(stopped) == simdjson::SUCCESS ? stopped : text.data() + text.size();
  }
  if (at == nullptr) return FirstStageFaultAt(text, fault.code);
  return static_cast<std::size_t>(at - text.data());
}

// The read of a text with room for the parser after it, handed to the parser whole: `capacity`
// bytes may be read.
template <Document T>
T ReadWhole(std::string_view text, std::size_t capacity, EntryCheck check) {
  constexpr std::string_view kType = TypeName<T>();
  od::parser parser;
  // The walk counts the levels itself and stops at the limit before the parser's own count could.
  const auto out_of_memory = [&] {
    return OutOfResourcesError("reading a " + std::string(kType) + " of " + std::to_string(text.size()) +
                               " bytes: out of memory");
  };
  if (parser.allocate(text.size(), kMaxNesting + 2) != simdjson::SUCCESS) throw out_of_memory();
  std::optional<od::document> document;
  std::string reason;
  try {
    od::document parsed;
    Check(parser.iterate(text.data(), text.size(), capacity).get(parsed));
    document.emplace(std::move(parsed));
    Reader reader{Walk{text.data() + text.size()}, &*document, check};
    if (KindOf(*document) != od::json_type::null) {
      T value = reader.Read<T>(*document);
      // Only white space may follow the document's value.
      if (const char* next = nullptr; document->current_location().get(next) == simdjson::SUCCESS)
        throw SyntaxFault{simdjson::TRAILING_CONTENT, next};
      return value;
    }
    // A whole document that is null is looked at here: simdjson 3.0.1's own test for it looks one
    // byte too far and refuses "null" with white space after it.
    const std::string_view token = Token(*document);
    if (token != "null") throw SyntaxFault{simdjson::N_ATOM_ERROR, token.data()};
    if (const char* next = nullptr; document->current_location().get(next) == simdjson::SUCCESS && next != token.data())
      throw SyntaxFault{simdjson::TRAILING_CONTENT, next};
  } catch (const SyntaxFault& fault) {
    if (fault.code == simdjson::MEMALLOC) throw out_of_memory();
    reason = Located(fault.code, text, PlaceOf(fault, text, document ? &*document : nullptr));
  } catch (const Fault& fault) {
    reason = fault.Describe();
  }
  if (reason.empty()) throw InvalidDataError("empty " + std::string(kType));
  Refuse(kType, reason);
}

template <typename T>
constexpr std::string_view ListName() {
  return std::is_same_v<T, Manifest> ? "files" : "changed";
}

// The read of a text whose file lists are cut by `plan`. None when the parser finds a fault of
// the JSON text: where such a fault lies is the whole parse's to say, in the whole text's lines,
// and a window ends where the whole text goes on. A member of the wrong kind or an entry that
// `check` refuses is refused here: the walk has met the same values in the same order as the
// whole parse's would, and the plan has ruled out the faults that the parser's first stage finds
// anywhere in a text before the walk begins.
template <Document T>
std::optional<T> ReadInWindows(std::string_view text, const WindowPlan& plan, EntryCheck check) {
  try {
    ListWindows windows(text, plan);
    const std::string_view outer = windows.Outer();
    od::parser parser;
    if (parser.allocate(outer.size(), kMaxNesting + 2) != simdjson::SUCCESS) return std::nullopt;
    od::document document;
    Check(parser.iterate(outer.data(), outer.size(), outer.size() + simdjson::SIMDJSON_PADDING).get(document));
    Reader reader{Walk{outer.data() + outer.size()}, &document, check, &windows};
    T value = reader.Read<T>(document);
    if (const char* next = nullptr; document.current_location().get(next) == simdjson::SUCCESS) return std::nullopt;
    return value;
  } catch (const SyntaxFault&) {
    return std::nullopt;
  } catch (const Fault& fault) {
    Refuse(TypeName<T>(), fault.Describe());
  }
}

// The read of a text with room for the parser after it; a manifest or delta of more than
// `window` bytes (0: none) has its file list read in windows of about that size.
template <Document T>
T ReadPadded(std::string_view text, std::size_t capacity, EntryCheck check = nullptr, std::size_t window = 0) {
  if (text.starts_with("\xEF\xBB\xBF")) Refuse(TypeName<T>(), "the document begins with a byte-order mark");
  if constexpr (std::is_same_v<T, Manifest> || std::is_same_v<T, DeltaManifest>) {
    if (window > 0 && text.size() > window) {
      if (const std::optional<WindowPlan> plan = PlanWindows(text, ListName<T>(), window)) {
        if (std::optional<T> value = ReadInWindows<T>(text, *plan, check)) return *std::move(value);
      }
    }
  }
  return ReadWhole<T>(text, capacity, check);
}

// A buffer with room for the parser after its bytes is read in place, any other is copied first.
template <Document T>
T ReadBuffer(const Bytes& bytes, EntryCheck check, std::size_t window) {
  if (bytes.capacity() - bytes.size() < simdjson::SIMDJSON_PADDING) {
    const simdjson::padded_string copy(AsText(bytes));
    return ReadPadded<T>(copy, copy.size() + simdjson::SIMDJSON_PADDING, check, window);
  }
  return ReadPadded<T>(AsText(bytes), bytes.capacity(), check, window);
}

}  // namespace

static_assert(kReadAheadRoom >= simdjson::SIMDJSON_PADDING);

template <Document T>
T Read(ByteView bytes) {
  const simdjson::padded_string copy(AsText(bytes));
  return ReadPadded<T>(copy, copy.size() + simdjson::SIMDJSON_PADDING, nullptr, kListWindow);
}

template <Document T>
T Read(const Bytes& bytes) {
  return ReadBuffer<T>(bytes, nullptr, kListWindow);
}

template <Document T>
  requires std::same_as<T, Manifest> || std::same_as<T, DeltaManifest>
T Read(const Bytes& bytes, EntryCheck check) {
  return ReadBuffer<T>(bytes, check, kListWindow);
}

template Manifest Read<Manifest>(const Bytes&, EntryCheck);
template DeltaManifest Read<DeltaManifest>(const Bytes&, EntryCheck);

}  // namespace zm::Format

namespace zm::format_detail {

template <Format::Document T>
  requires std::same_as<T, Manifest> || std::same_as<T, DeltaManifest>
T ReadWithWindow(const Bytes& bytes, Format::EntryCheck check, std::size_t window) {
  return Format::ReadBuffer<T>(bytes, check, window);
}
template Manifest ReadWithWindow<Manifest>(const Bytes&, Format::EntryCheck, std::size_t);
template DeltaManifest ReadWithWindow<DeltaManifest>(const Bytes&, Format::EntryCheck, std::size_t);

}  // namespace zm::format_detail

namespace zm::Format {

#define ZM_FORMAT_READ(...)                                 \
  template __VA_ARGS__ Read<__VA_ARGS__>(ByteView);         \
  template __VA_ARGS__ Read<__VA_ARGS__>(const Bytes&);
#define ZM_FORMAT_INSTANTIATE(type, name) ZM_FORMAT_READ(type)
ZM_FORMAT_DOCUMENTS(ZM_FORMAT_INSTANTIATE)
#undef ZM_FORMAT_INSTANTIATE
#undef ZM_FORMAT_READ

}  // namespace zm::Format
