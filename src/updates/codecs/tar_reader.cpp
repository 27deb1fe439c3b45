/*
 * Reads tar archives through libarchive, which pulls its input from an InputStream through
 * ReadCallback into a ring of four buffers, each tagged with its offset in the stream. StoredType
 * reads an entry's headers again from those buffers with ByteAt, to find the real type flag of
 * what libarchive reports as a regular file. An exception from the input cannot cross libarchive's
 * C code, so ReadCallback stores it and Fail rethrows it after Next or DataStream::Read sees the
 * failed call. A Utf8Names is held while the archive is opened and while each header is read, so
 * that names convert under UTF-8.
 */
#include "updates/codecs/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstring>
#include <string_view>
#ifdef _WIN32
#include <locale.h>
#else
#include <langinfo.h>
#include <locale.h>
#endif

#include "updates/common/errors.h"

namespace zm {
namespace {

constexpr std::size_t kBufferSize = 65536;
// Tar headers and data lie in 512-byte blocks; StoredType rounds each data size up to whole
// blocks.
constexpr int64_t kBlock = 512;

// An entry with a hard-link target is '1' whatever its file type; otherwise the file type maps to
// its tar flag.
char TypeOf(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return '1';
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

// A header's size field: octal digits, or base-256 when its first byte has the high bit set.
std::optional<int64_t> SizeField(const uint8_t* field, std::size_t length) {
  int64_t value = 0;
  // Base-256 ignores the rest of the first byte: the bytes 0x80 … 0x01 0x00 give 256.
  if (field[0] & 0x80) {
    for (std::size_t i = 1; i < length; ++i) {
      // A value above INT64_MAX >> 8 would lose bits in the shift, so the field is refused.
      if (value > (INT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  // Leading spaces are skipped and the first non-octal byte ends the number: "00001000 " gives
  // 512.
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (INT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

#ifndef _WIN32
locale_t Utf8Locale() {
  // Made once per process; null where no C.UTF-8 locale exists, and then Utf8Names changes
  // nothing.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}
#endif

}  // namespace

#ifdef _WIN32

Utf8Names::Utf8Names() {
  // Per-thread mode makes the following setlocale calls change this thread only.
  previous_mode_ = ::_configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) previous_ = current;
  switched_ = std::setlocale(LC_CTYPE, ".UTF-8") != nullptr;
}

Utf8Names::~Utf8Names() {
  if (switched_ && !previous_.empty()) std::setlocale(LC_CTYPE, previous_.c_str());
  ::_configthreadlocale(previous_mode_);
}

#else

Utf8Names::Utf8Names() {
  const char* set = ::nl_langinfo(CODESET);
  // A thread whose locale already uses UTF-8 is left as it is.
  if (set != nullptr && std::strcmp(set, "UTF-8") == 0) return;
  if (Utf8Locale() == static_cast<locale_t>(nullptr)) return;
  // uselocale changes the calling thread alone and returns its previous locale for the destructor.
  previous_ = ::uselocale(Utf8Locale());
  switched_ = true;
}

Utf8Names::~Utf8Names() {
  if (switched_) ::uselocale(static_cast<locale_t>(previous_));
}

#endif

TarReader::TarReader(InputStream& input) : input_(input), archive_(archive_read_new()), data_(*this) {
  if (archive_ == nullptr) throw std::bad_alloc();
  // The buffers must exist before archive_read_open, which may already call ReadCallback.
  for (Piece& piece : pieces_) piece.bytes.reset(new uint8_t[kBufferSize]);
  const Utf8Names names;
  archive_read_support_format_tar(archive_);
  if (archive_read_open(archive_, this, nullptr, &TarReader::ReadCallback, nullptr) != ARCHIVE_OK) {
    try {
      Fail();
    } catch (...) {
      // The destructor does not run when a constructor throws, so the archive is freed here.
      archive_read_free(archive_);
      throw;
    }
  }
}

TarReader::~TarReader() { archive_read_free(archive_); }

std::ptrdiff_t TarReader::ReadCallback(archive*, void* self, const void** buffer) {
  auto* reader = static_cast<TarReader*>(self);
  try {
    // Filled as far as the input goes, so that the pieces kept reach back far enough.
    Piece& piece = reader->pieces_[reader->next_piece_];
    std::size_t n = 0;
    // Each piece is filled unless the input ends, so the four pieces reach back up to 256 KiB; 0
    // bytes tells libarchive the input has ended.
    while (n < kBufferSize) {
      const std::size_t got = reader->input_.Read({piece.bytes.get() + n, kBufferSize - n});
      if (got == 0) break;
      n += got;
    }
    piece.at = reader->fed_;
    piece.size = n;
    reader->fed_ += static_cast<int64_t>(n);
    // The next call overwrites the oldest piece.
    reader->next_piece_ = (reader->next_piece_ + 1) % kPieces;
    *buffer = piece.bytes.get();
    return static_cast<std::ptrdiff_t>(n);
  } catch (...) {
    // libarchive is C: keep the exception and report a failed read, then rethrow it in Fail.
    reader->input_error_ = std::current_exception();
    return -1;
  }
}

std::optional<uint8_t> TarReader::ByteAt(int64_t at) const {
  // A piece not yet filled has size 0 and matches no offset.
  for (const Piece& piece : pieces_) {
    if (at >= piece.at && at < piece.at + static_cast<int64_t>(piece.size))
      return piece.bytes[static_cast<std::size_t>(at - piece.at)];
  }
  return std::nullopt;
}

std::optional<char> TarReader::StoredType(int64_t at) const {
  // The extension headers that libarchive reads before an entry's own, each with its data.
  constexpr std::string_view kWithData = "AgKLXx";
  for (;;) {
    uint8_t header[kBlock];
    for (int64_t i = 0; i < kBlock; ++i) {
      std::optional<uint8_t> byte = ByteAt(at + i);
      if (!byte) return std::nullopt;
      header[i] = *byte;
    }
    const char type = static_cast<char>(header[156]);
    // A 'V' header is skipped as one block; a header in kWithData is skipped with its data rounded
    // up, so an 'x' header of 30 bytes moves `at` by 1024.
    if (type == 'V') {
      at += kBlock;
    } else if (type != '\0' && kWithData.find(type) != std::string_view::npos) {
      std::optional<int64_t> size = SizeField(header + 124, 12);
      // The bound keeps the rounding addition from overflowing.
      if (!size || *size > INT64_MAX - 2 * kBlock) return std::nullopt;
      at += kBlock + (*size + kBlock - 1) / kBlock * kBlock;
    } else {
      return type;
    }
  }
}

void TarReader::Fail() {
  // A stored input error outranks libarchive's message, which would only describe the failed read.
  if (input_error_) std::rethrow_exception(std::exchange(input_error_, nullptr));
  const char* reason = archive_error_string(archive_);
  throw InvalidDataError(std::string("tar: ") + (reason != nullptr ? reason : "unreadable archive"));
}

std::optional<TarReader::Entry> TarReader::Next() {
  const Utf8Names names;
  archive_entry* entry = nullptr;
  int result = archive_read_next_header(archive_, &entry);
  if (result == ARCHIVE_EOF) return std::nullopt;
  // A warning (an unconvertible name, say) still yields a usable entry.
  if (result < ARCHIVE_WARN || input_error_) Fail();
  Entry out;
  out.Type = TypeOf(entry);
  if (out.Type == '0') {
    // libarchive takes every type flag it does not know, and some it does, for a regular file.
    const std::optional<char> stored = StoredType(archive_read_header_position(archive_));
    if (!stored) {
      out.Type = '?';
    } else if (*stored != '0' && *stored != '\0') {
      out.Type = *stored;
    }
  }
  const char* name = archive_entry_pathname_utf8(entry);
  // Without a UTF-8 form the name is taken as stored.
  if (name == nullptr) name = archive_entry_pathname(entry);
  out.Name = name != nullptr ? name : "";
  out.Size = archive_entry_size(entry);
  out.HasData = out.Type == '0' && out.Size > 0;
  return out;
}

std::size_t TarReader::DataStream::Read(std::span<uint8_t> buffer) {
  la_ssize_t n = archive_read_data(reader_.archive_, buffer.data(), buffer.size());
  // A stored input error is raised even when libarchive returned a byte count; 0 means the entry's
  // end.
  if (n < 0 || reader_.input_error_) reader_.Fail();
  return static_cast<std::size_t>(n);
}

}  // namespace zm
