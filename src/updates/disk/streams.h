// The stream interfaces that the decoders, hashers and sources pass bytes through, and their
// file implementations. Files are always opened close-on-exec.
//
// A stream belongs to one thread at a time. Read and Write block; errors are IoError (or
// AccessDeniedError) naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "updates/common/bytes.h"
#include "updates/platform/files.h"

namespace zm {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to buffer.size() bytes; returns 0 only at the end of the stream.
  virtual std::size_t Read(std::span<uint8_t> buffer) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void Write(ByteView bytes) = 0;
  virtual void Flush() {}
};

// A file opened for reading.
class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(const std::filesystem::path& path);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  std::size_t Read(std::span<uint8_t> buffer) override;
  int64_t Length() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A file opened for writing: created or truncated, or appended to.
class FileOutputStream final : public OutputStream {
 public:
  // Replace: as Truncate, but a symbolic link at the path is refused instead of followed.
  // Private: as Replace, and the file is readable and writable by its owner only, whatever its
  // permission bits were before (Windows: as Replace).
  enum class Mode { Truncate, Append, Replace, Private };
  explicit FileOutputStream(const std::filesystem::path& path, Mode mode = Mode::Truncate);
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  void Write(ByteView bytes) override;
  // Writes the file's data to the disk (fsync).
  void Sync();
  // Starts writing bytes [offset, offset + length) of the file (length 0: to its end) to the
  // disk and returns without waiting for them. Only a head start for a later sync: a failure
  // here is left for that sync to report.
  void StartWriteback(int64_t offset = 0, int64_t length = 0);
  // The identity of the open file as it is now; none where the platform keeps none.
  std::optional<Sys::Identity> Identity() const;
  // Closes the file, reporting a failed close; the destructor closes silently.
  void Close();
  int64_t Position() const { return position_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int64_t position_ = 0;
};

// Reads a whole file into a buffer with kReadAheadRoom bytes to spare after it (unless the file
// grew while it was read).
Bytes ReadFileBytes(const std::filesystem::path& path);

// Reads a whole stream.
Bytes ReadAll(InputStream& input);

// Writes the whole of input to output, a piece at a time, so that neither is held whole.
void CopyAll(InputStream& input, OutputStream& output);

}  // namespace zm
