/*
 * Reads the launcher's state documents without following symbolic links and parses them into typed
 * documents. ReadIfExists asks ReadFileIfExists not to follow links. Parse wraps Format::Read so
 * that its InvalidDataError comes back prefixed with the path, with the reader's error nested
 * inside.
 */
#include "updates/json/state_file.h"

#include <exception>
#include <string>

#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/platform/files.h"

namespace zm::StateFile {

std::optional<Bytes> ReadIfExists(const std::filesystem::path& path) {
  return ReadFileIfExists(path, Sys::kNoFollow);
}

template <Format::Document T>
T Parse(const std::filesystem::path& path, const Bytes& bytes) {
  try {
    return Format::Read<T>(bytes);
  } catch (const InvalidDataError& error) {
    std::throw_with_nested(InvalidDataError(path.string() + ": " + error.Message()));
  }
}

// Parse is defined only in this file, so each type that Read<T> is used with needs its own line
// here.
template InstalledState Parse<InstalledState>(const std::filesystem::path&, const Bytes&);
template Journal Parse<Journal>(const std::filesystem::path&, const Bytes&);
template SkipList Parse<SkipList>(const std::filesystem::path&, const Bytes&);
template LoginFile Parse<LoginFile>(const std::filesystem::path&, const Bytes&);

}  // namespace zm::StateFile
