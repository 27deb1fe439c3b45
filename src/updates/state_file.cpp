/*
 * Reads saved state documents: the bytes are read with the Sys::kNoFollow option, and Parse turns
 * them into one of four document types, prefixing any format error with the file's path.
 */
#include "updates/state_file.h"

#include <exception>
#include <string>

#include "updates/atomic_file.h"
#include "updates/errors.h"
#include "updates/platform/files.h"
#include "updates/release_documents.h"
#include "updates/state_documents.h"

namespace zm::StateFile {

std::optional<Bytes> ReadIfExists(const std::filesystem::path& path) {
  return ReadFileIfExists(path, Sys::kNoFollow);
}

template <Format::Document T>
T Parse(const std::filesystem::path& path, const Bytes& bytes) {
  try {
    return Format::Read<T>(bytes);
  } catch (const InvalidDataError& error) {
    // The original error stays nested inside the new one, so callers see both the path and the
    // underlying cause.
    std::throw_with_nested(InvalidDataError(path.string() + ": " + error.Message()));
  }
}

// These explicit instantiations keep the template body in this file while other files call Parse
// for these four types; any other type will fail to link.
template InstalledState Parse<InstalledState>(const std::filesystem::path&, const Bytes&);
template Journal Parse<Journal>(const std::filesystem::path&, const Bytes&);
template SkipList Parse<SkipList>(const std::filesystem::path&, const Bytes&);
template LoginFile Parse<LoginFile>(const std::filesystem::path&, const Bytes&);

}  // namespace zm::StateFile
