#include "updates/folder_lock.h"

#include <cerrno>
#include <string>
#include <utility>

#include "updates/errors.h"
#include "updates/installer.h"
#include "updates/journal_files.h"
#include "updates/platform/files.h"

namespace zm {

FolderLock FolderLock::Take(const std::filesystem::path& folder) {
  const std::filesystem::path state = Installer::StatePath(folder);
  JournalFiles::CreateFolders(state);
  const std::filesystem::path path = state / "lock";
  const std::string refusal = folder.string() + ": another launcher is updating this folder";

  // Windows refuses a second open of an unshared file, which is the lock there before the lock.
  int fd = Sys::Open(path, Sys::kRead | Sys::kWrite | Sys::kCreate | Sys::kNoSharing);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) ThrowErrno(path.string());
    throw UpdateRefusedException(refusal);
  }
  // The lock belongs to the open file, so a second open of the same file in this process
  // conflicts with the first exactly as another process would.
  if (Sys::LockExclusive(fd) == Sys::LockResult::Held) {
    Sys::Close(fd);
    throw UpdateRefusedException(refusal);
  }
  // Any other failure means the file system keeps no such locks; the folder is then unguarded,
  // as it would be on a platform without them.
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    Dispose();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FolderLock::Dispose() noexcept {
  if (fd_ < 0) return;
  Sys::Close(fd_);
  fd_ = -1;
}

}  // namespace zm
