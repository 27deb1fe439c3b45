/*
 * Wraps POSIX file descriptors in input and output streams. Opens and reads retry on EINTR and
 * raise with the file's path on other failures, and writes loop until every byte is out. ReadAll
 * and ReadFileBytes drain a stream into memory in 64 KiB reads until a read returns zero.
 */
#include "updates/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updates/errors.h"

namespace zm {

FileInputStream::FileInputStream(const std::filesystem::path& path) : path_(path) {
  do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) ThrowErrno(path.string());
}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileInputStream::Read(std::span<uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // Zero means end of file; a partial count is returned as is, so callers loop until zero.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) ThrowErrno(path_.string());
  }
}

int64_t FileInputStream::Length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) ThrowErrno(path_.string());
  return st.st_size;
}

FileOutputStream::FileOutputStream(const std::filesystem::path& path, Mode mode) : path_(path) {
  // New files are created with 0644 before the process umask; Append keeps existing content, any
  // other mode truncates it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  do fd_ = ::open(path.c_str(), flags, 0644);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) ThrowErrno(path.string());
  if (mode == Mode::Append) {
    struct stat st {};
    // For appends, position_ starts at the current size; if fstat fails it is left unchanged.
    if (::fstat(fd_, &st) == 0) position_ = st.st_size;
  }
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FileOutputStream::Write(ByteView bytes) {
  const uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(path_.string());
    }
    at += n;
    // Short writes resume where they stopped, so Write returns only after every byte is written,
    // or raises.
    left -= static_cast<std::size_t>(n);
    position_ += n;
  }
}

void FileOutputStream::Sync() {
  if (::fsync(fd_) != 0) ThrowErrno(path_.string());
}

void FileOutputStream::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // The descriptor is cleared before closing, so the destructor never closes it again even when
  // close fails; an EINTR from close is not raised.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) ThrowErrno(path_.string());
}

Bytes ReadAll(InputStream& input) {
  Bytes out;
  uint8_t buffer[65536];
  for (;;) {
    std::size_t n = input.Read(buffer);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
  FileInputStream input(path);
  Bytes out;
  int64_t length = input.Length();
  // Reserving the known length avoids regrowing; the loop still reads until zero, so a file that
  // changes size meanwhile is read to its actual end.
  if (length > 0) out.reserve(static_cast<std::size_t>(length));
  uint8_t buffer[65536];
  for (;;) {
    std::size_t n = input.Read(buffer);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace zm
