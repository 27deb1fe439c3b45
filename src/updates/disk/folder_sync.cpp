/*
 * Wraps Sys::SyncFolder and tolerates file systems that cannot sync a folder.
 */
#include "updates/disk/folder_sync.h"

#include <cerrno>

#include "updates/common/errors.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm {

void SyncFolderEntries(const std::filesystem::path& folder) {
  const int result = Sys::SyncFolder(folder);
  // errno is read at once, before any later call can change it.
  const int error = errno;
  if (result != 0 && error != EINVAL && error != EROFS) ThrowErrno(folder.string(), error);
}

}  // namespace zm
