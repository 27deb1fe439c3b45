#include "updates/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "updates/errors.h"
#include "updates/installer.h"
#include "updates/journal_files.h"

namespace zm {

FolderLock FolderLock::Take(const std::filesystem::path& folder) {
  const std::filesystem::path state = Installer::StatePath(folder);
  JournalFiles::CreateFolders(state);
  const std::filesystem::path path = state / "lock";
  const std::string refusal = folder.string() + ": another launcher is updating this folder";

  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) ThrowErrno(path.string());
    throw UpdateRefusedException(refusal);
  }
  // flock belongs to the open file description, so a second open of the same file in this
  // process conflicts with the first exactly as another process would.
  int result;
  do result = ::flock(fd, LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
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
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zm
