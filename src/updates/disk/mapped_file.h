// A whole file mapped into memory: read-only (an installed file as a patch's reference, a patch)
// or writable (a staged file made at its final size, its blocks reserved before the first byte
// is stored, so that a full disk is an IoError and never a fault on a mapped page).
//
// Owned by one thread at a time; its bytes may be read (and, where each thread keeps to its own
// range, written) from several. Opening, Sync and Close block on the file system; errors are
// IoError (or AccessDeniedError) naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "updates/common/bytes.h"
#include "updates/platform/files.h"

namespace zm {

class MappedFile {
 public:
  // The existing file at path, for reading (other readers allowed; on Windows writers refused),
  // mapped at the length it has once opened.
  static MappedFile Read(const std::filesystem::path& path);
  // A new file at path (created or truncated) of exactly `size` bytes, reserved on the disk
  // (Sys::Reserve: a full disk raises "No space left on device" here) and mapped for writing.
  static MappedFile Create(const std::filesystem::path& path, int64_t size);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps and closes silently.
  ~MappedFile();

  ByteView Bytes() const { return {mapping_.Data(), static_cast<std::size_t>(mapping_.Length())}; }
  // The bytes of a file made with Create.
  std::span<uint8_t> Writable() const { return {mapping_.Data(), static_cast<std::size_t>(mapping_.Length())}; }
  int64_t Length() const { return length_; }
  const std::filesystem::path& Path() const { return path_; }
  void Advise(Sys::Mapping::Use use, int64_t offset, int64_t length) const { mapping_.Advise(use, offset, length); }

  // The calls with which a staged file is closed, as FileOutputStream has them: a head start of
  // the writing of [offset, offset + length) (length 0: to the end) that reports nothing; the
  // file's data on the disk (the mapping's stores included); its identity as it is now; the end
  // of the mapping and the file, reporting a failure of either.
  void StartWriteback(int64_t offset = 0, int64_t length = 0);
  void Sync();
  std::optional<Sys::Identity> Identity() const;
  void Close();
  int64_t Position() const { return length_; }

 private:
  MappedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
  int64_t length_ = 0;
  Sys::Mapping mapping_;
};

}  // namespace zm
