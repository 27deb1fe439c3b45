// What the process asks of the system for itself, memory and threads, with a failure named: a
// bare "std::bad_alloc" or "Resource temporarily unavailable" says neither what was being done
// nor how much was asked for.
//
// Both raise OutOfResourcesError, which nothing retries. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "updates/bytes.h"
#include "updates/errors.h"

namespace zm::Resources {

// buffer.reserve(size); when the memory cannot be had, OutOfResourcesError "{step}: out of
// memory: {size} bytes asked for".
void Reserve(Bytes& buffer, std::size_t size, std::string_view step);

// The message of a thread that could not be started for `purpose`.
[[noreturn]] void ThreadNotStarted(std::string_view purpose, const std::system_error& error);

// A thread (std::thread or std::jthread) running f(args...); when the system starts no thread,
// OutOfResourcesError "cannot start a thread for {purpose}: {system text}".
template <typename Thread = std::thread, typename F, typename... Args>
Thread Start(std::string_view purpose, F&& f, Args&&... args) {
  try {
    return Thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    ThreadNotStarted(purpose, error);
  }
}

}  // namespace zm::Resources
