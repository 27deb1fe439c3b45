// What the process asks of the system for itself, with a failure named: a bare "std::bad_alloc"
// says neither what was being done nor how much was asked for. Threads start through
// Threads::Start (updates/common/threads.h), which names theirs the same way.
//
// Raises OutOfResourcesError, which nothing retries. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "updates/common/bytes.h"
#include "updates/common/errors.h"

namespace zm::Resources {

// buffer.reserve(size); when the memory cannot be had, OutOfResourcesError "{step}: out of
// memory: {size} bytes asked for".
void Reserve(Bytes& buffer, std::size_t size, std::string_view step);

}  // namespace zm::Resources
