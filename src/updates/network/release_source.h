// The interface through which the engine reads an update server.
//
// A source checks the request path, the HTTP status and, for reads, the size ceiling; it never
// checks content: callers verify every byte against the signed release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updates/common/bytes.h"

namespace zm {

// Receives the number of bytes of each chunk written; called on the downloading thread.
using ByteProgress = std::function<void(int64_t bytes)>;

// Implementations are safe for concurrent calls from several threads (up to 8 downloads and the
// occasional read at once). Every operation blocks its calling thread until it ends; a stop
// request ends it with CancelledError, a time limit of the source's own with TimeoutError.
class IReleaseSource {
 public:
  virtual ~IReleaseSource() = default;

  // The base address of the source in use, for logs and the user; a password in it is masked.
  virtual std::string Describe() const = 0;

  // The whole body of the file at path (relative to the base address). A body longer than
  // max_bytes is refused with InvalidDataError "{path} is bigger than {max} bytes".
  virtual Bytes ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token token) = 0;

  // Brings the file at path into part_file, whose expected length is size, continuing after the
  // bytes that part_file already holds. progress may be empty. The caller checks the length and
  // content of part_file afterwards; a part file never grows beyond size: a longer body deletes
  // it and raises InvalidDataError "{path} does not match the signed release".
  virtual void DownloadAsync(std::string_view path, const std::filesystem::path& part_file,
                             int64_t size, const ByteProgress& progress,
                             std::stop_token token) = 0;
};

}  // namespace zm
