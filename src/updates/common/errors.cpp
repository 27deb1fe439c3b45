/*
 * Turns failures into the short phrases the engine shows. The in-use error sorts its file list and
 * counts and names the files in its message. Any other caught exception is mapped by kind: the
 * engine's own errors give their whole message, and library or system failures get a plainer text.
 */
#include "updates/common/errors.h"

#include <algorithm>
#include <new>
#include <system_error>


namespace zm {

namespace {

std::vector<std::string> Sorted(std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  return files;
}

// The count comes first and at most three names follow, so five sorted files give "5 files are in
// use by another program and could not be checked (a, b, c, …); close it and repair again".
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

// The message is built from a sorted copy before files is moved into the kept list, because the
// base is built before the member.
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

}  // namespace zm
