/*
 * Wraps libarchive's tar reader around an InputStream. The constructor opens the archive with
 * ReadCallback as its only source, and each call fills one 64 KiB buffer from the input. Next
 * reads headers and DataStream reads entry bodies through the same archive handle, so both follow
 * stream order. Exceptions from the input cannot cross libarchive's C frames, so ReadCallback
 * stores them in input_error_. Fail rethrows a stored exception first; otherwise it turns
 * libarchive's message into InvalidDataError.
 */
#include "updates/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstring>
#include <mutex>

#include "updates/errors.h"

namespace zm {
namespace {

constexpr std::size_t kBufferSize = 65536;

char TypeOf(archive_entry* entry) {
  // This test runs before the type switch, so a hard link entry reports '1' whatever file type it
  // also carries.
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

}  // namespace

void EnsureUtf8Ctype() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    if (current == nullptr || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)
      std::setlocale(LC_CTYPE, "C.UTF-8");
  });
}

TarReader::TarReader(InputStream& input)
    : input_(input), archive_(archive_read_new()), data_(*this), buffer_(new uint8_t[kBufferSize]) {
  if (archive_ == nullptr) throw std::bad_alloc();
  EnsureUtf8Ctype();
  archive_read_support_format_tar(archive_);
  // The destructor never runs when the constructor throws, so the handle is freed here before the
  // exception from Fail propagates.
  if (archive_read_open(archive_, this, nullptr, &TarReader::ReadCallback, nullptr) != ARCHIVE_OK) {
    try {
      Fail();
    } catch (...) {
      archive_read_free(archive_);
      throw;
    }
  }
}

TarReader::~TarReader() { archive_read_free(archive_); }

std::ptrdiff_t TarReader::ReadCallback(archive*, void* self, const void** buffer) {
  auto* reader = static_cast<TarReader*>(self);
  try {
    std::size_t n = reader->input_.Read({reader->buffer_.get(), kBufferSize});
    *buffer = reader->buffer_.get();
    return static_cast<std::ptrdiff_t>(n);
  } catch (...) {
    // libarchive is C: keep the exception and report a failed read, then rethrow it in Fail.
    reader->input_error_ = std::current_exception();
    return -1;
  }
}

void TarReader::Fail() {
  if (input_error_) std::rethrow_exception(std::exchange(input_error_, nullptr));
  const char* reason = archive_error_string(archive_);
  throw InvalidDataError(std::string("tar: ") + (reason != nullptr ? reason : "unreadable archive"));
}

std::optional<TarReader::Entry> TarReader::Next() {
  archive_entry* entry = nullptr;
  int result = archive_read_next_header(archive_, &entry);
  if (result == ARCHIVE_EOF) return std::nullopt;
  // A warning (an unconvertible name, say) still yields a usable entry.
  if (result < ARCHIVE_WARN || input_error_) Fail();
  Entry out;
  out.Type = TypeOf(entry);
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  out.Name = name != nullptr ? name : "";
  out.Size = archive_entry_size(entry);
  out.HasData = out.Type == '0' && out.Size > 0;
  return out;
}

std::size_t TarReader::DataStream::Read(std::span<uint8_t> buffer) {
  la_ssize_t n = archive_read_data(reader_.archive_, buffer.data(), buffer.size());
  // Fail never returns, so the cast only sees n >= 0; zero marks the end of the entry.
  if (n < 0 || reader_.input_error_) reader_.Fail();
  return static_cast<std::size_t>(n);
}

}  // namespace zm
