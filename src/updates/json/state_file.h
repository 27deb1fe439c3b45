// Reads of the launcher's own documents in client/.zm (installed.json, journal.json, skip.json,
// login.json and the copies of installed.json in the backups).
//
// They are opened only as files at their own place, never through a symbolic link: a link there
// is not the launcher's, and could make it read, or a later write create, a file anywhere. A
// document that does not parse is named in its error, since the JSON reader's own line says
// neither which file nor which folder. Blocking; any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "updates/common/bytes.h"
#include "updates/json/format.h"

namespace zm::StateFile {

// The document's bytes, or none when nothing is at path. A symbolic link there (even a dangling
// one), a folder, no permission or a read error: IoError / AccessDeniedError naming the file.
std::optional<Bytes> ReadIfExists(const std::filesystem::path& path);

// Format::Read of bytes that came from path, with the file named in its error as Read does.
template <Format::Document T>
T Parse(const std::filesystem::path& path, const Bytes& bytes);

// The parsed document, or none when nothing is at path. Errors as ReadIfExists; a document that
// does not fit its type raises InvalidDataError "{path}: {what Format::Read says}", with the
// reader's error as its nested cause. Nothing deletes or changes the file.
template <Format::Document T>
std::optional<T> Read(const std::filesystem::path& path) {
  std::optional<Bytes> bytes = ReadIfExists(path);
  if (!bytes) return std::nullopt;
  return Parse<T>(path, *bytes);
}

}  // namespace zm::StateFile
