#include "updates/platform/system_errors.h"

#include <cerrno>

#include "updates/common/errors.h"
#include "updates/platform/files.h"

namespace zm {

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

void ThrowErrno(const std::string& context) { ThrowErrno(context, errno); }

}  // namespace zm
