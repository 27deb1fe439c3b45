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

#include "updates/disk/streams.h"

struct archive;

namespace zm {

// libarchive converts entry names through the C library's character type: under a locale whose
// character set is not UTF-8 ("C" above all) non-ASCII names come back as warnings or not at all.
// While one of these lives, the calling thread alone reads and writes names under C.UTF-8 (a
// UTF-8 locale of its own is kept); the process's locale, which other threads read meanwhile, is
// never changed. Made and destroyed on one thread, innermost last; TarReader makes its own.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
#ifdef _WIN32
  int previous_mode_ = 0;
  std::string previous_;
#else
  void* previous_ = nullptr;  // the thread's locale_t before, when switched
#endif
  bool switched_ = false;
};

class TarReader {
 public:
  struct Entry {
    // The tar type flag: '0' a regular file (the old-style NUL flag included), '1' a hard link,
    // '2' a symbolic link, '3' and '4' devices, '5' a folder, '6' a FIFO; the flag as stored for
    // what the tar reader takes as a regular file without being one ('7' contiguous, 'S' sparse
    // and the like); '?' anything else, a header set too long to look at again included.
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
  // The type flag of the header that ends the header set starting at `at` in the stream, read
  // again from the buffers still held; none when they no longer hold it.
  std::optional<char> StoredType(int64_t at) const;
  std::optional<uint8_t> ByteAt(int64_t at) const;

  // libarchive reads through these in turn: the last few stay, so that the headers of the entry
  // just read can be looked at again.
  struct Piece {
    std::unique_ptr<uint8_t[]> bytes;
    int64_t at = 0;  // offset of its first byte in the stream
    std::size_t size = 0;
  };
  static constexpr std::size_t kPieces = 4;

  InputStream& input_;
  archive* archive_;
  DataStream data_;
  Piece pieces_[kPieces];
  std::size_t next_piece_ = 0;
  int64_t fed_ = 0;  // bytes handed to libarchive so far
  std::exception_ptr input_error_;
};

}  // namespace zm
