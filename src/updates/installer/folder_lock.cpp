#include "updates/installer/folder_lock.h"

#include <cerrno>
#include <string>
#include <utility>

#include "updates/common/errors.h"
#include "updates/disk/files.h"
#include "updates/installer/client_layout.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm {

FolderLock FolderLock::Take(const std::filesystem::path& folder) {
  const std::filesystem::path state = ClientLayout::StatePath(folder);
  // The state folder must be the folder's own: behind a link it may lie on another drive, where
  // the journal's moves between it and the client folder cannot be made.
  if (Sys::Info info; Sys::Stat(state, info, false) == 0 && info.kind == Sys::Kind::Link)
    throw UpdateRefusedException(state.string() +
                                 " is a symbolic link; the launcher keeps its own files only in a real folder there");
  Files::CreateFolders(state);
  const std::filesystem::path path = state / "lock";
  const std::string refusal = folder.string() + ": another launcher is updating this folder";

  // Windows refuses a second open of an unshared file, which is the lock there before the lock.
  // A link in the lock's place is never followed: a dangling one would make its target anywhere.
  int fd = Sys::Open(path, Sys::kRead | Sys::kWrite | Sys::kCreate | Sys::kNoSharing | Sys::kNoFollow);
  if (fd < 0) {
    const int error = errno;
    // No right to write, or a read-only drive: nobody else holds the folder, and the line says
    // what is true.
    if (error == EACCES || error == EPERM)
      throw AccessDeniedError(path.string() + ": this folder is read-only for this user (" + Sys::ErrorText(error) +
                              ")");
    if (error == EROFS) ThrowErrno(path.string(), error);
    if (error == ELOOP)
      throw UpdateRefusedException(path.string() +
                                   " is a symbolic link; the launcher keeps its lock only as a file of its own");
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
