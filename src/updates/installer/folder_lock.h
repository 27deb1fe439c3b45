// The exclusive lock that keeps two launchers (or a launcher and a console run) from changing one
// client folder at the same time: an advisory whole-file lock on client/.zm/lock.
//
// The lock belongs to the open file, not to the thread or the process: a second Take of the same
// folder is refused while the first is held, also within one process. It ends with Dispose, with
// the destruction of the object, or with the process. The lock file is opened close-on-exec, so
// a started child or a replaced process image never inherits it.
#pragma once

#include <filesystem>

namespace zm {

class FolderLock {
 public:
  // Creates client/.zm when missing and locks client/.zm/lock (created empty when missing; never
  // written, never deleted). Never blocks: a lock held elsewhere, or any other I/O failure while
  // opening the file, raises UpdateRefusedException "{folder}: another launcher is updating this
  // folder"; an access-denied error or a read-only drive raises AccessDeniedError saying so, and
  // a failure to create .zm passes unchanged. A symbolic link at client/.zm or at the lock is
  // never followed: UpdateRefusedException naming it. On a file system without such locks the
  // file stays open without a lock and Take succeeds.
  static FolderLock Take(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { Dispose(); }

  // Closes the lock file and so releases the lock; a second call does nothing.
  void Dispose() noexcept;
  bool Held() const { return fd_ >= 0; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zm
