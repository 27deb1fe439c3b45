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

// CaseKey written as bytes for hashing: a character whose simple upper case is ASCII as that
// one byte, any other (and a stray byte, as CaseKey maps it) as 0xFF and the four bytes of its
// key value. Two texts get the same bytes exactly when their CaseKeys are equal, and as no
// character's bytes begin another's, the key of a path cut at a '/' is the path's key cut at
// the place where that '/' went. `cuts`, when given, receives those places (counted from the
// start of this text's key), shortest first.
void AppendFoldedKey(std::string_view text, std::string& key, std::vector<std::size_t>* cuts = nullptr) {
  const UpperCase& upper = Upper();
  const std::size_t start = key.size();
  if (cuts) cuts->clear();
  for (std::size_t offset = 0; offset < text.size();) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) {
      if (cuts && byte == '/') cuts->push_back(key.size() - start);
      key.push_back(static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - ('a' - 'A') : byte));
      ++offset;
      continue;
    }
    const auto c = NextCodePoint(text, offset);
    const char32_t folded = c ? upper.Of(*c) : 0x110000 + byte;
    if (folded < 0x80) {
      key.push_back(static_cast<char>(folded));
      continue;
    }
    key.push_back('\xFF');
    for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((folded >> shift) & 0xFF));
  }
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
  // Most names are plain ASCII, which folds byte by byte: no key to build.
  char upper[7];
  bool ascii = true;
  for (std::size_t i = 0; i < name.size() && ascii; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    ascii = c < 0x80;
    if (i < sizeof upper) upper[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  }
  if (ascii) {
    if (name.size() > sizeof upper) return false;
    const std::string_view folded(upper, name.size());
    for (std::string_view device : kDeviceNames)
      if (device == folded) return true;
    return false;
  }
  return DeviceKeys().contains(CaseKey(name));
}

std::optional<std::string> Problem(std::string_view path) {
  if (path.empty()) return "empty path";
  // No text is longer in UTF-16 code units than in UTF-8 bytes.
  if (path.size() > kMaxLength && Utf16Length(path) > kMaxLength) return "longer than " + std::to_string(kMaxLength) + " characters";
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
  std::vector<std::string_view> views(paths.begin(), paths.end());
  CheckSet(std::span<const std::string_view>(views));
}

void CheckSet(std::span<const std::string_view> paths) {
  // Every path's folded key lies in one buffer, made before any view of it is taken.
  std::string keys;
  std::size_t total = 0;
  for (std::string_view path : paths) total += path.size();
  keys.reserve(total);
  std::vector<std::size_t> ends;
  ends.reserve(paths.size());
  for (std::string_view path : paths) {
    AppendFoldedKey(path, keys);
    ends.push_back(keys.size());
  }
  auto key_of = [&](std::size_t i) {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(keys).substr(start, ends[i] - start);
  };

  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Check(paths[i]);
    const auto [at, added] = seen.emplace(key_of(i), i);
    if (!added) {
      throw InvalidDataError("refused paths \"" + std::string(paths[at->second]) + "\" and \"" +
                             std::string(paths[i]) + "\": they differ only by case");
    }
  }

  // Folders shared by many paths are looked at once: a folder key is kept here once it and
  // every folder above it have been found to be no file.
  std::unordered_set<std::string_view> folders;
  std::vector<std::size_t> cuts;
  std::string scratch;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    if (path.find('/') == std::string_view::npos) continue;
    const std::string_view key = key_of(i);
    scratch.clear();
    AppendFoldedKey(path, scratch, &cuts);
    if (cuts.empty() || folders.contains(key.substr(0, cuts.back()))) continue;
    for (std::size_t cut : cuts) {
      const auto hit = seen.find(key.substr(0, cut));
      if (hit != seen.end()) Refuse(path, "\"" + std::string(paths[hit->second]) + "\" is a file");
    }
    for (std::size_t cut : cuts) folders.insert(key.substr(0, cut));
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
