#include "updates/errors.h"

#include <cerrno>
#include <cstring>

namespace zm {

void ThrowErrno(const std::string& context, int error) {
  std::string message = context + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) throw AccessDeniedError(message);
  throw IoError(message);
}

void ThrowErrno(const std::string& context) { ThrowErrno(context, errno); }

}  // namespace zm
