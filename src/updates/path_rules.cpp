#include "updates/path_rules.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "updates/errors.h"
#include "updates/platform/files.h"
#include "updates/text_units.h"

namespace zm::PathRules {
namespace {

constexpr std::size_t kMaxLength = 240;

constexpr std::array<std::string_view, 24> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2",
    "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",    "COM9", "LPT1",
    "LPT2", "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7",    "LPT8", "LPT9"};

#ifdef _WIN32
// The system's invariant upper-case mapping, one character at a time, is the simple mapping.
class UpperCase {
 public:
  char32_t Of(char32_t c) const {
    if (c < 0x80) return c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c;
    wchar_t in[2];
    int length = 1;
    if (c < 0x10000) {
      in[0] = static_cast<wchar_t>(c);
    } else {
      in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      length = 2;
    }
    wchar_t out[2];
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, length, out, 2, nullptr, nullptr, 0) != length)
      return c;
    if (length == 1) return out[0];
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
};
#else
// The C.UTF-8 locale carries the Unicode simple case mappings whatever locale the process runs
// in; it ships with libc itself. Without it only ASCII letters fold.
class UpperCase {
 public:
  UpperCase() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
  ~UpperCase() {
    if (locale_ != static_cast<locale_t>(nullptr)) freelocale(locale_);
  }
  UpperCase(const UpperCase&) = delete;
  UpperCase& operator=(const UpperCase&) = delete;

  char32_t Of(char32_t c) const {
    if (c < 0x80) return c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c;
    if (locale_ == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale_));
  }

 private:
  locale_t locale_;
};
#endif

const UpperCase& Upper() {
  static const UpperCase upper;
  return upper;
}

const std::unordered_set<std::u32string>& DeviceKeys() {
  static const std::unordered_set<std::u32string> keys = [] {
    std::unordered_set<std::u32string> set;
    for (std::string_view name : kDeviceNames) set.insert(CaseKey(name));
    return set;
  }();
  return keys;
}

std::optional<std::string> SegmentProblem(std::string_view segment) {
  if (segment.empty()) return "an empty segment";
  if (segment == "." || segment == "..") return "a '" + std::string(segment) + "' segment";
  if (segment.back() == ' ' || segment.back() == '.') return "a segment ending in a dot or a space";
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (IsDeviceName(stem)) return "the device name '" + std::string(stem) + "'";
  return std::nullopt;
}

bool IsSeparator(std::filesystem::path::value_type c) {
  return c == '/' || c == std::filesystem::path::preferred_separator;
}

[[noreturn]] void Refuse(std::string_view path, std::string_view reason) {
  throw InvalidDataError("refused path \"" + std::string(path) + "\": " + std::string(reason));
}

}  // namespace

std::u32string CaseKey(std::string_view text) {
  const UpperCase& upper = Upper();
  std::u32string key;
  key.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const auto c = NextCodePoint(text, offset);
    key.push_back(c ? upper.Of(*c) : 0x110000 + static_cast<unsigned char>(text[start]));
  }
  return key;
}

std::span<const std::string_view> DeviceNames() { return kDeviceNames; }

bool IsDeviceName(std::string_view name) {
  // Every device name is short ASCII; anything longer cannot fold onto one.
  if (name.empty() || name.size() > 4 * 7) return false;
  return DeviceKeys().contains(CaseKey(name));
}

std::optional<std::string> Problem(std::string_view path) {
  if (path.empty()) return "empty path";
  if (Utf16Length(path) > kMaxLength) return "longer than " + std::to_string(kMaxLength) + " characters";
  // Every refused character is ASCII, and no byte of a multi-byte UTF-8 sequence is, so a byte
  // scan finds the same first offender as a character scan.
  for (const char c : path) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) return "a control character";
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
        return std::string("the character '") + c + "'";
      default:
        break;
    }
  }
  if (path.front() == '/') return "an absolute path";
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (auto problem = SegmentProblem(segment)) return problem;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

void Check(std::string_view path) {
  if (auto problem = Problem(path)) Refuse(path, *problem);
}

void CheckSet(std::span<const std::string> paths) {
  std::unordered_map<std::u32string, std::size_t> seen;
  seen.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Check(paths[i]);
    const auto [at, added] = seen.emplace(CaseKey(paths[i]), i);
    if (!added) {
      throw InvalidDataError("refused paths \"" + paths[at->second] + "\" and \"" + paths[i] +
                             "\": they differ only by case");
    }
  }
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const auto hit = seen.find(CaseKey(std::string_view(path).substr(0, slash)));
      if (hit != seen.end()) Refuse(path, "\"" + paths[hit->second] + "\" is a file");
    }
  }
}

std::filesystem::path Resolve(const std::filesystem::path& root, std::string_view path) {
  Check(path);
  // An empty root means the current folder, as a relative root is taken against it.
  const std::filesystem::path base = std::filesystem::absolute(root.empty() ? "." : root).lexically_normal();
  std::filesystem::path relative = Sys::PathOf(path);
  relative.make_preferred();
  const std::filesystem::path joined = (base / relative).lexically_normal();

  auto prefix = base.native();
  while (!prefix.empty() && IsSeparator(prefix.back())) prefix.pop_back();
  prefix.push_back(std::filesystem::path::preferred_separator);
  if (!joined.native().starts_with(prefix)) Refuse(path, "it leaves the folder");
  return joined;
}

std::optional<std::string> LinkProblem(std::string_view path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find_first_of("\\:") != std::string_view::npos) {
    return "an absolute or non-portable link target";
  }
  long depth = 0;
  for (const char c : path) depth += c == '/';
  for (std::size_t start = 0;;) {
    const std::size_t slash = target.find('/', start);
    const std::string_view segment =
        target.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") {
      if (--depth < 0) return "a link target outside the release";
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

}  // namespace zm::PathRules
