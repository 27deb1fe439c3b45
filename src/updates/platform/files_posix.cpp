/*
 * Implements the file calls of files.h over POSIX and Linux system calls, compiled only when
 * _WIN32 is not defined. Each call maps its flags onto the system's and retries a call that a
 * signal interrupted (EINTR) where a retry repeats nothing. Failures keep the system's -1 and
 * errno, so callers test the same POSIX names on both systems. A Mapping's two fields are set only
 * by Map and cleared by Unmap, and Advise, Flush and Unmap do nothing on an empty mapping. Small
 * helpers in unnamed namespaces fill Identity and Info from a stat record and open folders for
 * syncing.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "updates/platform/files.h"

namespace zm::Sys {

// O_NOCTTY keeps a terminal device opened here from becoming the process's controlling terminal,
// and O_CLOEXEC keeps the descriptor out of any program this process starts.
int Open(const std::filesystem::path& path, unsigned flags) {
  int mode = O_CLOEXEC | O_NOCTTY;
  // With neither kRead nor kWrite the file is opened for reading; kNoSharing has no POSIX
  // counterpart and is not looked at.
  if ((flags & kRead) && (flags & kWrite)) mode |= O_RDWR;
  else if (flags & kWrite) mode |= O_WRONLY;
  else mode |= O_RDONLY;
  if (flags & kCreate) mode |= O_CREAT;
  if (flags & kTruncate) mode |= O_TRUNC;
  if (flags & kAppend) mode |= O_APPEND;
  if (flags & kNoFollow) mode |= O_NOFOLLOW;
  if (flags & kNoWait) mode |= O_NONBLOCK;
  int fd;
  // The mode applies only when O_CREAT creates the file, and the umask still clears bits from it;
  // a signal that interrupts the open makes it start again.
  do fd = ::open(path.c_str(), mode, (flags & kPrivate) ? 0600 : 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries on EINTR, so a caller sees -1 only for a real failure and 0 only at the end of the file.
std::ptrdiff_t Read(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t Write(int fd, const void* buffer, std::size_t size) {
  ssize_t n;
  do n = ::write(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

int Close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; retrying could close another.
  int result = ::close(fd);
  return result != 0 && errno == EINTR ? 0 : result;
}

int Sync(int fd) { return ::fsync(fd); }

// SYNC_FILE_RANGE_WRITE only queues the pages for writing and returns; a length of 0 reaches to
// the end of the file, as sync_file_range defines it.
int StartWriteback(int fd, int64_t offset, int64_t length) {
  int result;
  do result = ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  while (result != 0 && errno == EINTR);
  return result;
}

int Reserve(int fd, int64_t length) {
  int result;
  // posix_fallocate reports its error as its result and leaves errno alone, so the loop tests the
  // result and the failure is copied into errno below.
  do result = ::posix_fallocate(fd, 0, length);
  while (result == EINTR);
  if (result != 0) {
    errno = result;
    return -1;
  }
  // A driver that took the emulation's writes only in part leaves a shorter file, whose mapping
  // would fault past its end.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  // A file already longer than length is not cut by posix_fallocate, so it fails here with EIO as
  // well.
  if (st.st_size != length) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int Mapping::Map(int fd, int64_t length, bool writable) {
  // The mapping held before goes first, so a failed Map leaves the object empty rather than
  // holding the old bytes.
  Unmap();
  if (length <= 0) return 0;
  // MAP_SHARED at offset 0 makes stores land in the file's own pages; a writable mapping needs a
  // descriptor opened for reading and writing.
  void* address =
      ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return -1;
  data_ = static_cast<uint8_t*>(address);
  length_ = length;
  return 0;
}

void Mapping::Advise(Use use, int64_t offset, int64_t length) const {
  // An empty mapping, an offset at or past its end, or a length of zero or less gives no advice at
  // all.
  if (data_ == nullptr || offset >= length_ || length <= 0) return;
  // madvise takes whole pages: the start is rounded down to its page.
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, offset 10000 and length 5000 give start 8192 and end 15000, so the
  // advice covers bytes [8192, 15000); the end is capped at the mapping's length.
  const int64_t start = offset / page * page;
  const int64_t end = std::min(length_, offset + length);
  int advice = MADV_SEQUENTIAL;
  switch (use) {
    case Use::kSequential: advice = MADV_SEQUENTIAL; break;
    case Use::kSoon: advice = MADV_WILLNEED; break;
    case Use::kPresent:
#ifdef MADV_POPULATE_READ
      // Read, not write: the pages come in clean (zeroed, not yet dirty), so none of them is
      // written back before it holds its bytes, and the first store into each costs only a
      // minor fault. A kernel without the advice refuses it, harmlessly.
      advice = MADV_POPULATE_READ;
      break;
#else
      // Built without MADV_POPULATE_READ, kPresent gives no advice rather than a weaker one.
      return;
#endif
  }
  // The result is dropped: the call is only a hint and a refusal changes no bytes.
  static_cast<void>(::madvise(data_ + start, static_cast<std::size_t>(end - start), advice));
}

int Mapping::Flush() const {
  if (data_ == nullptr) return 0;
  // MS_SYNC waits until the whole mapping has been written to the file.
  return ::msync(data_, static_cast<std::size_t>(length_), MS_SYNC);
}

int Mapping::Unmap() {
  if (data_ == nullptr) return 0;
  // The fields are cleared whatever munmap returned, so a failure still leaves the object empty.
  const int result = ::munmap(data_, static_cast<std::size_t>(length_));
  data_ = nullptr;
  length_ = 0;
  return result;
}

namespace {

// Device and inode number name the file on its volume; a time of 2 s and 5 ns gives 2000000005.
void Fill(const struct stat& st, Identity& identity) {
  identity.volume = st.st_dev;
  identity.file = st.st_ino;
  identity.size = st.st_size;
  identity.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  identity.changed_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

int IdentityOf(int fd, Identity& identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  Fill(st, identity);
  return 0;
}

int IdentityOf(const std::filesystem::path& path, Identity& identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // stat follows links, so a link to a regular file passes; a folder or device gives EINVAL.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  Fill(st, identity);
  return 0;
}

int64_t Length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  return info.st_size;
}

namespace {

int OpenFolder(const std::filesystem::path& folder) {
  int fd;
  // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR, so SyncFolder and
  // SyncFileSystem both need a folder.
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int SyncFolder(const std::filesystem::path& folder) {
  int fd = OpenFolder(folder);
  if (fd < 0) return -1;
  int result = ::fsync(fd);
  // close may overwrite errno, so fsync's error is saved and put back after it.
  int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

int SyncFileSystem(const std::filesystem::path& path) {
  int fd = OpenFolder(path);
  if (fd < 0) return -1;
  // syncfs writes back the whole file system that holds the folder, not only this folder's
  // entries.
  int result = ::syncfs(fd);
  int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

int Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the kernel fail with EEXIST when something is at to; both paths are
  // taken relative to the working folder.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int Unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int MakeFolder(const std::filesystem::path& path) { return ::mkdir(path.c_str(), 0755); }

int RemoveFolder(const std::filesystem::path& path) { return ::rmdir(path.c_str()); }

namespace {

void Describe(const struct stat& st, Info& info) {
  info.kind = S_ISREG(st.st_mode)   ? Kind::File
              : S_ISDIR(st.st_mode) ? Kind::Folder
              : S_ISLNK(st.st_mode) ? Kind::Link
                                    : Kind::Other;
  info.size = st.st_size;
  // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file-type bits.
  info.mode = st.st_mode & 07777;
}

}  // namespace

int Stat(const std::filesystem::path& path, Info& info, bool follow) {
  struct stat st {};
  // lstat describes a link itself, so without follow a link gives Kind::Link.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return -1;
  Describe(st, info);
  return 0;
}

int Stat(int fd, Info& info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  Describe(st, info);
  return 0;
}

int ReadLink(const std::filesystem::path& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    // readlink neither ends the text with a null byte nor says when it cut it short, so a result
    // that fills the buffer is taken as possibly cut.
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      target = std::move(buffer);
      return 0;
    }
    // Doubling until the text fits: a 300-byte target fills 256 bytes, so the buffer grows to 512
    // and the second call returns 300.
    buffer.resize(buffer.size() * 2);
  }
}

int MakeLink(const std::string& target, const std::filesystem::path& path) {
  return ::symlink(target.c_str(), path.c_str());
}

int SetMode(const std::filesystem::path& path, unsigned mode) { return ::chmod(path.c_str(), mode); }

namespace {

LockResult Lock(int fd, int operation) {
  // flock belongs to the open file description, so a second open of the same file in this
  // process conflicts with the first exactly as another process would.
  int result;
  // LOCK_NB makes the call return at once instead of waiting for the holder.
  do result = ::flock(fd, operation | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result == 0) return LockResult::Taken;
  // Only EWOULDBLOCK means another holder; any other error, such as a file system without flock,
  // counts as Unsupported.
  return errno == EWOULDBLOCK ? LockResult::Held : LockResult::Unsupported;
}

}  // namespace

LockResult LockExclusive(int fd) { return Lock(fd, LOCK_EX); }
LockResult LockShared(int fd) { return Lock(fd, LOCK_SH); }

std::string ErrorText(int error) { return std::strerror(error); }

std::filesystem::path PathOf(std::string_view utf8) { return std::filesystem::path(utf8); }

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The value is copied at once, so a later change of the environment does not alter the result.
  return std::string(value);
}

void RemoveVariable(const char* name) { ::unsetenv(name); }

}  // namespace zm::Sys

#endif  // !_WIN32
