#include "updates/documents/path_rules.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "updates/common/errors.h"
#include "updates/common/text_units.h"
#include "updates/platform/files.h"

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

// A name of at most 7 bytes as one number: its length in the top byte, then its bytes.
constexpr uint64_t NameWord(std::string_view name) {
  uint64_t word = name.size();
  for (std::size_t i = 0; i < 7; ++i) word = (word << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
  return word;
}

// The device names as such numbers, in order for a binary search.
constexpr std::array<uint64_t, kDeviceNames.size()> kDeviceWords = [] {
  std::array<uint64_t, kDeviceNames.size()> words{};
  for (std::size_t i = 0; i < kDeviceNames.size(); ++i) words[i] = NameWord(kDeviceNames[i]);
  std::sort(words.begin(), words.end());
  return words;
}();

// The bytes that no path may hold: the ASCII controls and the characters that Windows refuses in
// a name.
constexpr std::array<bool, 256> kRefusedByte = [] {
  std::array<bool, 256> refused{};
  for (int c = 0; c < 0x20; ++c) refused[c] = true;
  refused[0x7F] = true;
  for (const char c : std::string_view("\"*:<>?\\|")) refused[static_cast<unsigned char>(c)] = true;
  return refused;
}();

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

// ---- the index of CheckSet ----------------------------------------------------------------
//
// A path's fold is its CaseKey written as bytes: a character whose simple upper case is ASCII as
// that one byte, any other (and a stray byte, as CaseKey maps it) as 0xFF and the four bytes of
// its key value. Two texts fold to the same bytes exactly when their CaseKeys are equal. As no
// character's bytes begin another's and a '/' is never part of a longer character, the fold of
// a path cut before one of its '/' is the path's fold cut where that '/' went: one pass over a
// path gives the hash of each of its folders. Hashes only find candidates; two paths are taken
// to be alike only after both are folded again and compared, so a collision costs time and never
// changes a verdict.

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Eight ASCII bytes, each in upper case.
constexpr uint64_t AsciiUpperWord(uint64_t v) {
  // Bytes below 0x80 do not carry into their neighbours here.
  const uint64_t from_a = v + kOnes * (0x80 - 'a');
  const uint64_t beyond_z = v + kOnes * (0x80 - 'z' - 1);
  return v ^ (((from_a ^ beyond_z) & kHigh) >> 2);
}

// The character of the key that begins at offset, which moves past it.
char32_t FoldAt(std::string_view text, std::size_t& offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) {
    ++offset;
    return static_cast<unsigned char>(AsciiUpper(static_cast<char>(byte)));
  }
  const auto c = NextCodePoint(text, offset);
  return c ? Upper().Of(*c) : 0x110000 + byte;
}

// Whether CaseKey(a) == CaseKey(b), folding as it goes.
bool FoldsAlike(std::string_view a, std::string_view b) {
  // Most texts that share a hash are the same bytes: a folder met again.
  if (a == b) return true;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char x = a[i];
    const char y = b[j];
    if (static_cast<unsigned char>(x | y) < 0x80) {
      if (AsciiUpper(x) != AsciiUpper(y)) return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldAt(a, i) != FoldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

// A hash of the fold, taken in words of eight bytes as they fill.
class FoldHash {
 public:
  void Byte(uint8_t byte) {
    word_ |= uint64_t{byte} << (8 * fill_);
    ++length_;
    if (++fill_ == 8) {
      Absorb(word_);
      word_ = 0;
      fill_ = 0;
    }
  }
  // n bytes (1 to 8), the first in the lowest byte and nothing above the last: the same as n
  // calls of Byte.
  void Bytes(uint64_t bytes, unsigned n) {
    length_ += n;
    word_ |= bytes << (8 * fill_);
    if (fill_ + n < 8) {
      fill_ += n;
      return;
    }
    Absorb(word_);
    word_ = fill_ == 0 ? 0 : bytes >> (64 - 8 * fill_);
    fill_ = fill_ + n - 8;
  }
  void Char(char32_t folded) {
    if (folded < 0x80) {
      Byte(static_cast<uint8_t>(folded));
      return;
    }
    Byte(0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>((folded >> shift) & 0xFF));
  }
  // The hash of the bytes so far.
  uint64_t Value() const {
    uint64_t k = ((Rotate(state_) ^ word_) * kMultiplier) ^ length_;
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDu;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53u;
    return k ^ (k >> 33);
  }

 private:
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  static uint64_t Rotate(uint64_t v) { return (v << 23) | (v >> 41); }
  // For a given state, distinct words give distinct states.
  void Absorb(uint64_t word) { state_ = (Rotate(state_) ^ word) * kMultiplier; }

  uint64_t state_ = 0x243F6A8885A308D3u;
  uint64_t word_ = 0;
  uint64_t length_ = 0;
  unsigned fill_ = 0;
};

// The high bit of each zero byte of x, and of no other.
constexpr uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = ~kHigh;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Folds text into a hash, calling at_slash(offset, hash of the text before it) at each '/'.
template <typename AtSlash>
uint64_t HashFold(std::string_view text, AtSlash&& at_slash) {
  FoldHash hash;
  const char* const data = text.data();
  for (std::size_t offset = 0; offset < text.size();) {
    if constexpr (std::endian::native == std::endian::little) {
      // Most of a path is ASCII: eight bytes at a time.
      if (text.size() - offset >= 8) {
        uint64_t v;
        std::memcpy(&v, data + offset, 8);
        if ((v & kHigh) == 0) {
          const uint64_t upper = AsciiUpperWord(v);
          for (uint64_t slashes = ZeroBytes(v ^ (kOnes * '/')); slashes != 0; slashes &= slashes - 1) {
            const auto before = static_cast<unsigned>(std::countr_zero(slashes) / 8);
            FoldHash folder = hash;
            if (before > 0) folder.Bytes(upper & ((uint64_t{1} << (8 * before)) - 1), before);
            at_slash(offset + before, folder.Value());
          }
          hash.Bytes(upper, 8);
          offset += 8;
          continue;
        }
      }
    }
    const char c = data[offset];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '/') at_slash(offset, hash.Value());
      hash.Byte(static_cast<uint8_t>(AsciiUpper(c)));
      ++offset;
      continue;
    }
    hash.Char(FoldAt(text, offset));
  }
  return hash.Value();
}

uint64_t HashFold(std::string_view text) {
  return HashFold(text, [](std::size_t, uint64_t) {});
}

// The positions of a list's paths, found by the hash of their folds: an open-addressing table
// of 32-bit slots that hold a position plus one in their low bits and, in the bits that the
// positions leave free, the top bits of its path's hash, so that a probe seldom folds a path
// that only shares its slot. At most 70 % full.
class PathTable {
 public:
  explicit PathTable(std::size_t count) {
    if (count >= 0xFFFFFFFFu) throw std::length_error("too many paths for one set");
    position_bits_ = static_cast<unsigned>(std::bit_width(count));
    std::size_t slots = 8;
    while (slots / 10 * 7 < count) slots *= 2;
    slots_.assign(slots, 0);
  }

  // Starts loading the slot where a probe for hash begins.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]); }

  // The position of a path already in the table that is_alike(position) accepts, if any.
  template <typename IsAlike>
  std::optional<std::size_t> Find(uint64_t hash, IsAlike&& is_alike) const {
    std::size_t at = 0;
    return Lookup(hash, is_alike, at);
  }

  // Adds position unless a path that is_alike accepts is in already; returns that one's.
  template <typename IsAlike>
  std::optional<std::size_t> Add(uint64_t hash, std::size_t position, IsAlike&& is_alike) {
    std::size_t at = 0;
    if (auto found = Lookup(hash, is_alike, at)) return found;
    slots_[at] = Tag(hash) | static_cast<uint32_t>(position + 1);
    return std::nullopt;
  }

 private:
  uint32_t Tag(uint64_t hash) const {
    const unsigned tag_bits = 32 - position_bits_;
    return tag_bits == 0 ? 0 : static_cast<uint32_t>(hash >> (64 - tag_bits)) << position_bits_;
  }
  // Leaves `at` at the empty slot where the probe ended when nothing matched.
  template <typename IsAlike>
  std::optional<std::size_t> Lookup(uint64_t hash, IsAlike& is_alike, std::size_t& at) const {
    const std::size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    const uint32_t position_mask = static_cast<uint32_t>((uint64_t{1} << position_bits_) - 1);
    for (at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return std::nullopt;
      if ((slot & ~position_mask) != tag) continue;
      const std::size_t position = (slot & position_mask) - 1;
      if (is_alike(position)) return position;
    }
  }

  unsigned position_bits_ = 0;
  std::vector<uint32_t> slots_;
};

// The folders found to be no file, each with every folder above it, as the place where they
// end in one of the list's paths: 64-bit slots of that path's position plus one (32 bits), the
// folder's length in bytes (16 bits) and 16 bits of its hash. At most half full.
class FolderTable {
 public:
  explicit FolderTable(const PathList& paths) : paths_(paths), slots_(64, 0) {}

  bool Contains(uint64_t hash, std::string_view folder) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == 0) return false;
      if (slot >> 48 == hash >> 48 && FoldsAlike(FolderOf(slot), folder)) return true;
    }
  }
  // The folder that ends at `length` in the path at position; not in the table yet.
  void Add(uint64_t hash, std::size_t position, std::size_t length) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    Place(hash, (hash >> 48 << 48) | (uint64_t{length} << 32) | (position + 1));
    ++count_;
  }

 private:
  std::string_view FolderOf(uint64_t slot) const {
    return paths_.at(paths_.list, static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1)
        .substr(0, static_cast<std::size_t>((slot >> 32) & 0xFFFF));
  }
  void Place(uint64_t hash, uint64_t slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
  // The slots keep too few bits of their hashes to move without folding their folders again.
  void Grow() {
    std::vector<uint64_t> old(2 * slots_.size(), 0);
    old.swap(slots_);
    for (const uint64_t slot : old)
      if (slot != 0) Place(HashFold(FolderOf(slot)), slot);
  }

  const PathList& paths_;
  std::vector<uint64_t> slots_;
  std::size_t count_ = 0;
};

std::string_view ViewAt(const void* list, std::size_t i) { return static_cast<const std::string_view*>(list)[i]; }
std::string_view StringAt(const void* list, std::size_t i) { return static_cast<const std::string*>(list)[i]; }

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
  // Every device name begins with one of these letters, and no character beyond ASCII has one of
  // them as its upper case.
  switch (AsciiUpper(name[0])) {
    case 'C': case 'P': case 'A': case 'N': case 'L': break;
    default: return false;
  }
  // Most names are plain ASCII, which folds byte by byte: no key to build.
  unsigned bytes = 0;
  for (const char c : name) bytes |= static_cast<unsigned char>(c);
  if (bytes < 0x80) {
    if (name.size() > 7) return false;
    char upper[7];
    for (std::size_t i = 0; i < name.size(); ++i) upper[i] = AsciiUpper(name[i]);
    const uint64_t word = NameWord(std::string_view(upper, name.size()));
    return std::binary_search(kDeviceWords.begin(), kDeviceWords.end(), word);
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
    if (!kRefusedByte[static_cast<unsigned char>(c)]) continue;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a control character";
    return std::string("the character '") + c + "'";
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

void CheckSet(std::span<const std::string> paths) { CheckSet(PathList{paths.size(), paths.data(), &StringAt}); }

void CheckSet(std::span<const std::string_view> paths) { CheckSet(PathList{paths.size(), paths.data(), &ViewAt}); }

void CheckSet(const PathList& paths) {
  const auto path_at = [&paths](std::size_t i) { return paths.at(paths.list, i); };

  // Every path on its own, and against the paths before it: the first fault in list order.
  // A large list's table lies far beyond the caches: the paths are hashed a few ahead, so that
  // their slots are on the way while the path before them is checked.
  PathTable files(paths.size);
  struct Hashed {
    std::string_view path;
    uint64_t hash;
  };
  constexpr std::size_t kAhead = 8;
  Hashed ahead[kAhead];
  const auto hash_ahead = [&](std::size_t i) {
    Hashed& next = ahead[i % kAhead];
    next.path = path_at(i);
    next.hash = HashFold(next.path);
    files.Prefetch(next.hash);
  };
  for (std::size_t i = 0; i < std::min(kAhead, paths.size); ++i) hash_ahead(i);
  for (std::size_t i = 0; i < paths.size; ++i) {
    const std::string_view path = ahead[i % kAhead].path;
    const auto hash = ahead[i % kAhead].hash;
    if (i + kAhead < paths.size) hash_ahead(i + kAhead);
    Check(path);
    const auto twin = files.Add(hash, i, [&](std::size_t other) { return FoldsAlike(path_at(other), path); });
    if (twin) {
      throw InvalidDataError("refused paths \"" + std::string(path_at(*twin)) + "\" and \"" + std::string(path) +
                             "\": they differ only by case");
    }
  }

  // Then whether a folder of a path is another path, path by path and each path's folders from
  // the top down. Folders shared by many paths are looked at once: a folder enters `folders`
  // once it and every folder above it have been found to be no file, so a path needs to look
  // only below the deepest of its folders found there.
  FolderTable folders(paths);
  struct Cut {
    std::size_t at;
    uint64_t hash;
  };
  std::vector<Cut> cuts;
  for (std::size_t i = 0; i < paths.size; ++i) {
    const std::string_view path = path_at(i);
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) continue;
    cuts.clear();
    HashFold(path.substr(0, last + 1), [&cuts](std::size_t at, uint64_t hash) { cuts.push_back({at, hash}); });
    std::size_t known = cuts.size();
    while (known > 0 && !folders.Contains(cuts[known - 1].hash, path.substr(0, cuts[known - 1].at))) --known;
    for (std::size_t level = known; level < cuts.size(); ++level) {
      const std::string_view folder = path.substr(0, cuts[level].at);
      const auto file = files.Find(cuts[level].hash, [&](std::size_t other) { return FoldsAlike(path_at(other), folder); });
      if (file) Refuse(path, "\"" + std::string(path_at(*file)) + "\" is a file");
    }
    for (std::size_t level = known; level < cuts.size(); ++level) folders.Add(cuts[level].hash, i, cuts[level].at);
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
