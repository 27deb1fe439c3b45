// Reads a tar archive in one pass from a stream (packs and launcher archives, after our own zstd
// decoder: libarchive's zstd filter cannot open long-window frames, so it gets plain tar).
//
// Entries come in archive order; each entry's data is read straight from the stream, never
// buffered ahead. One reader belongs to one thread. Errors of the input stream pass through
// unchanged; a malformed archive raises InvalidDataError "tar: {reason}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "updates/streams.h"

struct archive;

namespace zm {

// libarchive converts entry names through the C library's character type: under the plain "C"
// locale non-ASCII names come back as warnings or not at all. Switches LC_CTYPE to C.UTF-8 once
// per process when it is "C" or "POSIX" (a UTF-8 locale chosen by the user is kept). Thread-safe;
// called by TarReader and by whatever writes archives.
void EnsureUtf8Ctype();

class TarReader {
 public:
  struct Entry {
    // The tar type flag: '0' a regular file, '1' a hard link, '2' a symbolic link, '3' and '4'
    // devices, '5' a folder, '6' a FIFO, '?' anything else.
    char Type = '0';
    std::string Name;  // as stored, UTF-8
    int64_t Size = 0;
    // A regular file with at least one byte: the reader yields no data for an empty entry.
    bool HasData = false;
  };

  // input is not owned and must outlive the reader.
  explicit TarReader(InputStream& input);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, or none after the last; data of the previous entry left unread is skipped.
  std::optional<Entry> Next();

  // The current entry's data; ends at the end of the entry.
  InputStream& Data() { return data_; }

 private:
  class DataStream final : public InputStream {
   public:
    explicit DataStream(TarReader& reader) : reader_(reader) {}
    std::size_t Read(std::span<uint8_t> buffer) override;

   private:
    TarReader& reader_;
  };

  static std::ptrdiff_t ReadCallback(archive*, void* self, const void** buffer);  // la_ssize_t
  [[noreturn]] void Fail();

  InputStream& input_;
  archive* archive_;
  DataStream data_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::exception_ptr input_error_;
};

}  // namespace zm
