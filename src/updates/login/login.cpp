/*
 * Validates the channel's login values and keeps login.json in step with them. Parse re-reads the
 * raw login JSON with simdjson, checks each member's name with IsClientVersion and its build and
 * assetsHash with Problem, and fills a LoginMap. Apply reads the current file through Read, which
 * turns every read or parse failure into absence. It then keeps the file, removes it, or encodes
 * the new values and writes them atomically when the bytes differ, and returns the line to log.
 */
#include "updates/login/login.h"

#include <simdjson.h>

#include <new>
#include <system_error>

#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/files.h"
#include "updates/json/format.h"
#include "updates/json/state_file.h"
#include "updates/platform/system_errors.h"
#include "updates/security/hashing.h"

namespace zm::Login {
namespace {

namespace fs = std::filesystem;

// The channel's own reader parsed the text before; the same nesting bound keeps the second pass
// from accepting more than the first.
constexpr std::size_t kMaxDepth = 64;

[[noreturn]] void Refuse(std::string message) { throw InvalidDataError(std::move(message)); }

std::string NotAClientVersion(std::string_view name) {
  return "\"" + std::string(name) + "\" is not a client version (digits)";
}

// The member's text when it is a string, else the empty text; where the object repeats the name
// the last occurrence counts.
std::string LastString(simdjson::dom::object object, std::string_view name) {
  std::string value;
  for (auto field : object) {
    if (field.key != name) continue;
    std::string_view text;
    // A member that is not a string leaves an empty text. For the build this fails IsBuild, so a
    // wrong type surfaces as a refusal rather than a parse error.
    value = field.value.get(text) == simdjson::SUCCESS ? std::string(text) : std::string();
  }
  return value;
}

}  // namespace

fs::path FilePath(const fs::path& folder) { return folder / ".zm" / "login.json"; }

bool IsClientVersion(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > kMaxClientVersionLength) return false;
  // Leading zeros count as written, so "7" and "007" are distinct versions.
  for (char c : *text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsBuild(std::optional<std::string_view> text) {
  // Every accepted character is ASCII, so bytes and characters count alike.
  if (!text || text->empty() || text->size() > kMaxBuildLength) return false;
  for (char c : *text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::optional<std::string> Problem(std::string_view version, const std::optional<LoginValues>& values) {
  if (!IsClientVersion(version)) return NotAClientVersion(version);
  const std::string name(version);
  if (!values) return name + ": no values";
  if (!IsBuild(values->Build())) {
    return name + ": the build is not 1 to " + std::to_string(kMaxBuildLength) + " printable ASCII characters";
  }
  if (!Hashing::IsSha256(values->AssetsHash())) return name + ": the assets hash is not 64 lowercase hex digits";
  return std::nullopt;
}

LoginMap Parse(const RawJson& login) {
  if (login.GetKind() != RawJson::Kind::Object) Refuse("login is not an object");
  simdjson::dom::parser parser;
  const std::string& text = login.Text();
  // Sizing the parser with kMaxDepth makes deeper nesting fail the parse. A failed allocate is
  // raised as std::bad_alloc rather than as a refusal.
  if (parser.allocate(text.size(), kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  simdjson::dom::object object;
  if (parser.parse(text).get(object) != simdjson::SUCCESS) Refuse("login is not an object");

  LoginMap values;
  // The DOM keeps every member as written, repeated names included.
  for (auto field : object) {
    const std::string name(field.key);
    if (!IsClientVersion(name)) Refuse(NotAClientVersion(name));
    // Names are compared as text, so "1" and "01" are separate entries, not a repeat.
    if (values.contains(name)) Refuse(name + " is there twice");
    simdjson::dom::object entry;
    if (field.value.get(entry) != simdjson::SUCCESS) Refuse(name + ": not an object");
    LoginValues parsed(LastString(entry, "build"), LastString(entry, "assetsHash"));
    if (auto problem = Problem(name, parsed)) Refuse(*problem);
    values.emplace(name, std::move(parsed));
  }
  return values;
}

std::optional<LoginFile> Read(const fs::path& folder) {
  try {
    return StateFile::Read<LoginFile>(FilePath(folder));
  } catch (const IoError&) {
    return std::nullopt;
  } catch (const AccessDeniedError&) {
    return std::nullopt;
  } catch (const InvalidDataError&) {
    return std::nullopt;
  }
}

std::optional<std::string> Apply(const fs::path& folder, const ChannelFile& channel) {
  const fs::path path = FilePath(folder);
  const std::optional<LoginFile> current = Read(folder);
  // An equal serial proceeds, so the channel may rewrite values at the same serial. An unreadable
  // file never blocks the update, since Read reports it as absent.
  if (current && channel.Serial() < current->Serial()) {
    return "login values: the channel's serial " + std::to_string(channel.Serial()) + " is lower than login.json's " +
           std::to_string(current->Serial()) + "; kept";
  }

  const std::optional<RawJson>& login = channel.Login();
  // A missing member and a JSON null both mean the channel carries no values.
  if (!login || login->GetKind() == RawJson::Kind::Null) {
    std::error_code error;
    // symlink_status: a dangling link in its place is still something to remove.
    const bool present = fs::exists(fs::symlink_status(path, error));
    // Only a missing path counts as absent; any other failure of the status check is raised.
    if (error && error != std::errc::no_such_file_or_directory) ThrowErrno(path.string(), error.value());
    if (!present) return std::nullopt;
    Files::RemoveFile(path);
    return "login values: the channel has none; login.json removed";
  }

  LoginMap values;
  try {
    values = Parse(*login);
  } catch (const InvalidDataError& refused) {
    // The refusal goes into the log line instead of propagating, so a bad value never removes or
    // overwrites the existing file.
    return "login values refused (" + std::string(refused.what()) + "); login.json left as it is";
  }

  std::string versions;
  for (const auto& [version, entry] : values) versions += (versions.empty() ? "" : ", ") + version;
  const Bytes bytes = Format::Write(LoginFile(1, channel.Serial(), std::move(values)));
  // A link in the file's place is never read; the write below replaces it.
  try {
    // Identical bytes mean there is nothing to log. An IoError from the read, as a link in the
    // file's place may give, is swallowed so the write proceeds; AccessDeniedError passes through.
    if (std::optional<Bytes> old = StateFile::ReadIfExists(path); old && *old == bytes) return std::nullopt;
  } catch (const IoError&) {
  }

  // The .zm folder is created as needed, following links on the way.
  Files::CreateFolders(path.parent_path(), Files::Links::Followed);
  WriteFileAtomic(path, bytes);
  return "login values of serial " + std::to_string(channel.Serial()) + " written: " + versions;
}

}  // namespace zm::Login
