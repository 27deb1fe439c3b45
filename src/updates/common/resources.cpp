/*
 * Reserves a buffer so that either kind of allocation failure becomes an OutOfResourcesError
 * naming the step and the size asked for.
 */
#include "updates/common/resources.h"

#include <new>
#include <stdexcept>

namespace zm::Resources {

void Reserve(Bytes& buffer, std::size_t size, std::string_view step) {
  try {
    buffer.reserve(size);
  } catch (const std::bad_alloc&) {
    throw OutOfResourcesError(std::string(step) + ": out of memory: " + std::to_string(size) + " bytes asked for");
  } catch (const std::length_error&) {
    throw OutOfResourcesError(std::string(step) + ": out of memory: " + std::to_string(size) + " bytes asked for");
  }
}

}  // namespace zm::Resources
