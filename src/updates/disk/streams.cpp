/*
 * Implements the file input and output streams over the platform's descriptor calls, plus the
 * whole-stream helpers that move bytes in 64 KiB chunks. Each stream owns one descriptor, which
 * the destructor closes silently and Close closes with its failure reported. FileOutputStream
 * counts its position from its starting length plus each byte written.
 */
#include "updates/disk/streams.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>

#include "updates/common/errors.h"
#include "updates/common/resources.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm {

FileInputStream::FileInputStream(const std::filesystem::path& path) : path_(path) {
  fd_ = Sys::Open(path, Sys::kRead);
  if (fd_ < 0) ThrowErrno(path.string());
}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) Sys::Close(fd_);
}

std::size_t FileInputStream::Read(std::span<uint8_t> buffer) {
  std::ptrdiff_t n = Sys::Read(fd_, buffer.data(), buffer.size());
  if (n < 0) ThrowErrno(path_.string());
  return static_cast<std::size_t>(n);
}

int64_t FileInputStream::Length() const {
  int64_t length = Sys::Length(fd_);
  if (length < 0) ThrowErrno(path_.string());
  return length;
}

FileOutputStream::FileOutputStream(const std::filesystem::path& path, Mode mode) : path_(path) {
  // Append opens without truncating. Replace and Private add no-follow, so a link at the path is
  // refused instead of written through.
  unsigned flags = Sys::kWrite | Sys::kCreate | (mode == Mode::Append ? Sys::kAppend : Sys::kTruncate);
  if (mode == Mode::Replace || mode == Mode::Private) flags |= Sys::kNoFollow;
  if (mode == Mode::Private) flags |= Sys::kPrivate;
  fd_ = Sys::Open(path, flags);
  if (fd_ < 0) ThrowErrno(path.string());
#ifndef _WIN32
  // A file that was there already keeps its bits through the open.
  if (mode == Mode::Private && ::fchmod(fd_, 0600) != 0) {
    const int error = errno;
    Sys::Close(fd_);
    // Clearing fd_ after the close keeps the destructor from closing it a second time.
    fd_ = -1;
    ThrowErrno(path.string(), error);
  }
#endif
  // Appended writes land at the end, so the position starts at the current length; a failed length
  // (negative) is clamped to 0.
  if (mode == Mode::Append) position_ = std::max<int64_t>(0, Sys::Length(fd_));
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) Sys::Close(fd_);
}

void FileOutputStream::Write(ByteView bytes) {
  const uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  // A write may store fewer bytes than asked, so each partial count advances both the pointer and
  // position_ until nothing is left.
  while (left > 0) {
    std::ptrdiff_t n = Sys::Write(fd_, at, left);
    if (n < 0) ThrowErrno(path_.string());
    at += n;
    left -= static_cast<std::size_t>(n);
    position_ += n;
  }
}

void FileOutputStream::Sync() {
  if (Sys::Sync(fd_) != 0) ThrowErrno(path_.string());
}

void FileOutputStream::StartWriteback(int64_t offset, int64_t length) {
  static_cast<void>(Sys::StartWriteback(fd_, offset, length));
}

std::optional<Sys::Identity> FileOutputStream::Identity() const {
  Sys::Identity identity;
  if (Sys::IdentityOf(fd_, identity) != 0) return std::nullopt;
  return identity;
}

void FileOutputStream::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // fd_ is cleared before the close, so even a failed close is not retried by the destructor.
  fd_ = -1;
  if (Sys::Close(fd) != 0) ThrowErrno(path_.string());
}

Bytes ReadAll(InputStream& input) {
  Bytes out;
  uint8_t buffer[65536];
  for (;;) {
    std::size_t n = input.Read(buffer);
    // Read returns 0 only at the end, so a short read just loops again.
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

void CopyAll(InputStream& input, OutputStream& output) {
  uint8_t buffer[65536];
  for (;;) {
    std::size_t n = input.Read(buffer);
    if (n == 0) return;
    output.Write(ByteView(buffer, n));
  }
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
  FileInputStream input(path);
  Bytes out;
  int64_t length = input.Length();
  // Reserving length plus kReadAheadRoom up front lets the file's bytes fit with the spare room
  // after them; a file that grows while it is read can make insert reallocate beyond that.
  if (length > 0) Resources::Reserve(out, static_cast<std::size_t>(length) + kReadAheadRoom, "reading " + path.string());
  uint8_t buffer[65536];
  for (;;) {
    std::size_t n = input.Read(buffer);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace zm
