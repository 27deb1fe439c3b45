/*
 * Reads, writes and checks launcher.json. Parse turns bytes into settings or a reason. Decode and
 * Read hand that reason to Refuse, which throws InvalidDataError with a JsonError nested. Load
 * swallows those and read errors, so a bad or unreadable file gives new settings. Encode writes
 * both values in a fixed layout, Save stores that layout durably, and Problem checks a typed
 * install folder against the file system.
 */
#include "launcher_core/settings/launcher_settings.h"

#include <simdjson.h>

#include <exception>
#include <new>

#include "updates/common/errors.h"
#include "updates/common/text_units.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/files.h"
#include "updates/json/format.h"

namespace zm::core {
namespace {

// Passed to the parser as its limit of nesting depth.
constexpr std::size_t kMaxDepth = 64;

// Folds only A to Z, so "UPDATEURL" matches "updateUrl" but non-ASCII letters must match exactly.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The characters that Unicode counts as white space.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty text gives true; bytes that do not decode as a code point count as not white space.
bool EmptyOrWhiteSpace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<char32_t> c = NextCodePoint(text, at);
    if (!c || !IsWhiteSpace(*c)) return false;
  }
  return true;
}

// The settings in bytes, or the reason why they are not a settings document.
std::optional<LauncherSettings> Parse(ByteView bytes, std::string& reason) {
  // A settings file must begin with the JSON itself, so a leading byte-order mark is refused.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    reason = "the document begins with a byte-order mark";
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  // Out of memory throws bad_alloc instead of giving a reason, so it passes through Load rather
  // than giving new settings.
  if (parser.allocate(bytes.size(), kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  // simdjson copies the input with memcpy, which must not see the null pointer of an empty buffer.
  static constexpr uint8_t kNoBytes[1] = {0};
  auto parsed = parser.parse(bytes.empty() ? kNoBytes : bytes.data(), bytes.size());
  if (parsed.error() == simdjson::MEMALLOC) throw std::bad_alloc();
  if (parsed.error() != simdjson::SUCCESS) {
    reason = simdjson::error_message(parsed.error());
    return std::nullopt;
  }
  simdjson::dom::element root = parsed.value_unsafe();
  // A document that is only null means nothing has been chosen.
  if (root.is_null()) return LauncherSettings();
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    reason = "not a JSON object";
    return std::nullopt;
  }
  std::optional<std::string> install_folder;
  std::optional<std::string> update_url;
  // In document order, so that a later member of the same name wins whatever its letter case.
  for (simdjson::dom::key_value_pair member : object) {
    std::optional<std::string>* target = nullptr;
    std::string_view name;
    if (SameIgnoringAsciiCase(member.key, "installFolder")) {
      target = &install_folder;
      name = "installFolder";
    } else if (SameIgnoringAsciiCase(member.key, "updateUrl")) {
      target = &update_url;
      name = "updateUrl";
    } else {
      continue;
    }
    std::string_view value;
    // Null clears what an earlier member set: {"installFolder":"a","INSTALLFOLDER":null} gives
    // none.
    if (member.value.is_null()) {
      target->reset();
    } else if (member.value.get_string().get(value) == simdjson::SUCCESS) {
      *target = std::string(value);
    } else {
      // The reason spells the member as the format does, not in the key's own case.
      reason = std::string(name) + " is not a string";
      return std::nullopt;
    }
  }
  return LauncherSettings(std::move(install_folder), std::move(update_url));
}

// The JsonError is thrown and caught so that throw_with_nested has a current exception to nest
// inside InvalidDataError.
[[noreturn]] void Refuse(const std::string& prefix, const std::string& reason) {
  try {
    throw JsonError(reason);
  } catch (const JsonError&) {
    std::throw_with_nested(InvalidDataError(prefix + "not a valid settings file: " + reason));
  }
}

// Appends the text as Format::Write renders a std::string value.
void AppendString(Bytes& out, const std::string& text) {
  Bytes quoted = Format::Write<std::string>(text);
  out.insert(out.end(), quoted.begin(), quoted.end());
}

}  // namespace

LauncherSettings LauncherSettings::Decode(ByteView bytes) {
  std::string reason;
  // Refuse never returns, so nothing follows it.
  if (std::optional<LauncherSettings> settings = Parse(bytes, reason)) return std::move(*settings);
  Refuse("", reason);
}

LauncherSettings LauncherSettings::Read(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / FileName;
  std::optional<Bytes> bytes = ReadFileIfExists(path);
  // A missing file gives new settings; a file that exists but does not parse ends in Refuse.
  if (!bytes) return LauncherSettings();
  std::string reason;
  if (std::optional<LauncherSettings> settings = Parse(*bytes, reason)) return std::move(*settings);
  Refuse(path.string() + ": ", reason);
}

// Catches only these three, so bad_alloc from Parse and any other exception still reach the
// caller.
LauncherSettings LauncherSettings::Load(const std::filesystem::path& folder) {
  try {
    return Read(folder);
  } catch (const IoError&) {
  } catch (const AccessDeniedError&) {
  } catch (const InvalidDataError&) {
  }
  return LauncherSettings();
}

Bytes LauncherSettings::Encode() const {
  // Example: installFolder "D:/z" with no updateUrl gives {, a line break, two spaces,
  // "installFolder": "D:/z", a line break and }.
  Bytes out = ToBytes("{");
  bool first = true;
  auto member = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    Bytes text = ToBytes(first ? "\n  \"" : ",\n  \"");
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), name.begin(), name.end());
    text = ToBytes("\": ");
    out.insert(out.end(), text.begin(), text.end());
    AppendString(out, *value);
    first = false;
  };
  member("installFolder", install_folder_);
  member("updateUrl", update_url_);
  // The closing line break follows only a member; with both values none the output is "{}".
  if (!first) out.push_back('\n');
  out.push_back('}');
  return out;
}

void LauncherSettings::Save(const std::filesystem::path& folder) const {
  WriteFileAtomic(folder / FileName, Encode());
}

std::optional<std::string> LauncherSettings::Problem(std::string_view folder) {
  // Cheap checks come first, so an empty or relative entry never touches the file system.
  if (EmptyOrWhiteSpace(folder)) return "Choose a folder.";
  // The platform's own notion of a full path: on Windows one with a drive or a server share, and
  // none of them starts with '/'.
  if (!std::filesystem::path(folder).is_absolute()) return "The folder needs a full path.";
  const std::filesystem::path root(folder);
  // Any kind but Missing counts, whether folder or file; links are followed to their target.
  if (Files::VisibleKind(root / "client" / ".git", Files::Links::Followed) != Files::Kind::Missing ||
      Files::VisibleKind(root / ".git", Files::Links::Followed) != Files::Kind::Missing) {
    return "That folder is a git checkout; the launcher never changes one.";
  }
  return std::nullopt;
}

}  // namespace zm::core
