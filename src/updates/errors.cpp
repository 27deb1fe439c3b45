/*
 * Turns failures into the launcher's own exceptions and the text shown for them. ThrowErrno maps
 * an errno value to AccessDeniedError or IoError, with a plainer phrase for a few codes and the
 * system's error text appended. MessageOf picks the text for any exception. FilesInUseException
 * keeps its file names sorted and lists the first three of them in its message.
 */
#include "updates/errors.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "updates/platform/files.h"

namespace zm {

namespace {

std::vector<std::string> Sorted(std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  return files;
}

// For files a, b, c, d this gives "4 files are in use by another program and could not be checked
// (a, b, c, …); close it and repair again".
std::string InUseMessage(const std::vector<std::string>& files) {
  std::string message = std::to_string(files.size()) + " file";
  message += files.size() == 1 ? " is" : "s are";
  message += " in use by another program and could not be checked (";
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) {
    if (i > 0) message += ", ";
    message += files[i];
  }
  if (files.size() > 3) message += ", …";
  message += "); close it and repair again";
  return message;
}

}  // namespace

// The base is built before files_, so the first Sorted copies `files` before the second one moves
// it away.
FilesInUseException::FilesInUseException(std::vector<std::string> files)
    : IoError(InUseMessage(Sorted(files))), files_(Sorted(std::move(files))) {}

std::string MessageOf(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->Message();
  // The library's own texts ("std::bad_alloc", "vector::reserve") say nothing to a player.
  if (dynamic_cast<const std::bad_alloc*>(&error) || dynamic_cast<const std::length_error*>(&error))
    return "out of memory";
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return "the system refused a request of the launcher: " + system->code().message();
  return error.what();
}

// EROFS, EACCES and EPERM become AccessDeniedError. Every other code becomes IoError, with the
// system text kept in the message.
void ThrowErrno(const std::string& context, int error) {
  const std::string text = Sys::ErrorText(error);
  switch (error) {
    case EROFS:
      throw AccessDeniedError(context + ": the drive is read-only (" + text + ")");
    case EFBIG:
      throw IoError(context + ": the file passes the size limit of this system or drive (" + text + ")");
    case ELOOP:
      throw IoError(context + ": a symbolic link stands there, which the launcher does not follow here (" + text + ")");
    case ENAMETOOLONG:
      throw IoError(context + ": the path is longer than this system allows (" + text + ")");
#ifdef _WIN32
    // What a sharing violation becomes: the file is open in another program that shares it with
    // no writer or no deleter.
    case EBUSY:
      throw IoError(context + ": another program holds this file open; close it and try again (" + text + ")");
#endif
    default:
      break;
  }
  std::string message = context + ": " + text;
  if (error == EACCES || error == EPERM) throw AccessDeniedError(message);
  throw IoError(message);
}

// Reads errno at the moment of the call, so it must come right after the failing call, before
// anything else can change errno.
void ThrowErrno(const std::string& context) { ThrowErrno(context, errno); }

}  // namespace zm
