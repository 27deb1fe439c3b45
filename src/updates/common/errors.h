// The error kinds of the engine and of the launcher built on it.
//
// Callers tell failures apart by type: `catch (const IoError&)` takes every I/O failure,
// `FilesInUseException` and `HttpStatusException` included. Messages are the short lower-case
// phrases that the engine shows as they are. Where a failure has an inner cause it is kept
// through std::throw_with_nested / std::nested_exception.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zm {

// Base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
  explicit Error(const char* message) : Error(std::string(message)) {}

  // The whole message. what() ends at the first NUL, and a message may quote a refused name
  // that holds one.
  const std::string& Message() const { return *message_; }

 private:
  // Shared, so that copying the exception (as throwing does) cannot fail.
  std::shared_ptr<const std::string> message_;
};

// The whole message of any error: Error::Message for the system's own, what() for the rest.
std::string MessageOf(const std::exception& error);

// A file system, stream or transport failure.
class IoError : public Error {
 public:
  using Error::Error;
};

// Files that another program holds open, or that cannot be read, collected by the repair. The
// message counts them and names the first three in ordinal order.
class FilesInUseException : public IoError {
 public:
  explicit FilesInUseException(std::vector<std::string> files);
  // The release paths that could not be read, sorted ordinally.
  const std::vector<std::string>& Files() const { return files_; }

 private:
  std::vector<std::string> files_;
};

// A non-success HTTP status; 500 and above count as transient.
class HttpStatusException : public IoError {
 public:
  HttpStatusException(std::string message, int status) : IoError(std::move(message)), status_(status) {}
  int Status() const { return status_; }
  bool Transient() const { return status_ >= 500; }

 private:
  int status_;
};

// The platform refused access to a file or folder.
class AccessDeniedError : public Error {
 public:
  using Error::Error;
};

// A document, download or stored file that does not match or does not parse.
class InvalidDataError : public Error {
 public:
  using Error::Error;
};

// A journal that a replay cannot finish: an "install" step whose new file is gone while the file
// in place is missing or not the new one (its staging was deleted). A repair fetches what is
// missing and finishes it.
class UnfinishedJournalError : public InvalidDataError {
 public:
  using InvalidDataError::InvalidDataError;
};

// Wrong state: nothing installed, not downloaded, not a launcher build.
class InvalidOperationError : public Error {
 public:
  using Error::Error;
};

// A stop token fired: the caller's, or one of a stop source that the caller linked to it. Work
// that only sees a token cannot tell why it fired; the code that owns the source can (the check
// that gives a saved address a time limit turns its own stop into the fallback).
class CancelledError : public Error {
 public:
  CancelledError() : Error("the operation was cancelled") {}
  using Error::Error;
};

// A time limit of the work itself ran out: an HTTP read attempt that took too long in all, or a
// download attempt that went too long without a byte. It is a cancellation, since the limit
// ends the attempt the way a stop ends it, and every caller that handles a stop handles it so
// (retried by the source, shown as a server that cannot be reached); a caller that must tell a
// limit from a stop asked for catches this kind first.
class TimeoutError : public CancelledError {
 public:
  using CancelledError::CancelledError;
};

// A request that failed below the HTTP status: connection, name resolution, TLS, a cut body.
class HttpRequestError : public Error {
 public:
  using Error::Error;
};

// The JSON reader's own fault; kept as the inner cause of the InvalidDataError that reports it.
class JsonError : public Error {
 public:
  using Error::Error;
};

// Bad base64 and similar malformed texts.
class FormatError : public Error {
 public:
  using Error::Error;
};

class ArgumentError : public Error {
 public:
  using Error::Error;
};

class ProcessStartError : public Error {
 public:
  using Error::Error;
};

// A failed call of a platform object (the Windows shell link).
class ExternalCallError : public Error {
 public:
  ExternalCallError(std::string message, int32_t code) : Error(std::move(message)), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

// The process could not get what it asked the system for: memory for a buffer, a thread. The
// message names the step and what was asked for. Not an I/O error, so nothing retries it: the
// same request would fail the same way.
class OutOfResourcesError : public Error {
 public:
  using Error::Error;
};

// The update must not happen (an older channel file, another launcher holding the folder);
// the reason is shown as it is. Deliberately outside the Error hierarchy of I/O and data faults.
class UpdateRefusedException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zm
