/*
 * Turns a thread that the system would not start into an OutOfResourcesError naming its purpose
 * and the system's reason.
 */
#include "updates/common/threads.h"

#include <string>

#include "updates/common/errors.h"

namespace zm::Threads {

void NotStarted(std::string_view purpose, const std::system_error& error) {
  throw OutOfResourcesError("cannot start a thread for " + std::string(purpose) + ": " + error.code().message());
}

}  // namespace zm::Threads
