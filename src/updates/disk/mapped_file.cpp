/*
 * Opens a descriptor and maps the whole file through Sys::Mapping: read-only at the file's current
 * length, or writable after the requested size is reserved. Each factory builds the object right
 * after the open, so its destructor releases the descriptor if a later step throws. Close and the
 * destructor both unmap before closing.
 */
#include "updates/disk/mapped_file.h"

#include <cerrno>
#include <utility>

#include "updates/common/errors.h"
#include "updates/platform/system_errors.h"

namespace zm {

MappedFile MappedFile::Read(const std::filesystem::path& path) {
  const int fd = Sys::Open(path, Sys::kRead);
  if (fd < 0) ThrowErrno(path.string());
  MappedFile file(path, fd);
  file.length_ = Sys::Length(fd);
  if (file.length_ < 0) ThrowErrno(path.string());
  if (file.mapping_.Map(fd, file.length_, false) != 0) ThrowErrno(path.string());
  return file;
}

MappedFile MappedFile::Create(const std::filesystem::path& path, int64_t size) {
  const int fd = Sys::Open(path, Sys::kRead | Sys::kWrite | Sys::kCreate | Sys::kTruncate);
  if (fd < 0) ThrowErrno(path.string());
  MappedFile file(path, fd);
  if (size > 0 && Sys::Reserve(fd, size) != 0) ThrowErrno(path.string());
  file.length_ = size;
  if (file.mapping_.Map(fd, size, true) != 0) ThrowErrno(path.string());
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      length_(other.length_),
      mapping_(std::move(other.mapping_)) {}

MappedFile::~MappedFile() {
  mapping_.Unmap();
  if (fd_ >= 0) Sys::Close(fd_);
}

void MappedFile::StartWriteback(int64_t offset, int64_t length) {
  // The result is dropped, and any failure is left for the later Sync to report.
  static_cast<void>(Sys::StartWriteback(fd_, offset, length));
}

void MappedFile::Sync() {
  // The mapping is flushed before the descriptor is synced, so that stores made through the
  // mapping reach the disk with the file's data.
  if (mapping_.Flush() != 0 || Sys::Sync(fd_) != 0) ThrowErrno(path_.string());
}

std::optional<Sys::Identity> MappedFile::Identity() const {
  Sys::Identity identity;
  if (Sys::IdentityOf(fd_, identity) != 0) return std::nullopt;
  return identity;
}

void MappedFile::Close() {
  if (fd_ < 0) return;
  const int unmapped = mapping_.Unmap();
  // errno is kept before the close, which may overwrite it. The descriptor is closed even when
  // unmapping failed, and a failed close throws ahead of the unmap failure.
  const int error = errno;
  const int fd = std::exchange(fd_, -1);
  if (Sys::Close(fd) != 0) ThrowErrno(path_.string());
  if (unmapped != 0) ThrowErrno(path_.string(), error);
}

}  // namespace zm
