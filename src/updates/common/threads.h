// Starting a thread with its failure named. A thread that the system will not start (too many
// threads, no memory for its stack) surfaces as a std::system_error whose text, "Resource
// temporarily unavailable", says neither which thread it was nor what it was for; every thread
// of the launcher starts here instead, so that the line names it. Any thread.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace zm::Threads {

// The error of a thread that could not be started for `purpose`: OutOfResourcesError "cannot
// start a thread for {purpose}: {system text}".
[[noreturn]] void NotStarted(std::string_view purpose, const std::system_error& error);

// A thread (std::thread or std::jthread) running f(args...). When the system starts no thread,
// raises what NotStarted raises; nothing is running then. `purpose` says what the thread does,
// as the end of "cannot start a thread for ...".
template <typename Thread = std::thread, typename F, typename... Args>
Thread Start(std::string_view purpose, F&& f, Args&&... args) {
  try {
    return Thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    NotStarted(purpose, error);
  }
}

}  // namespace zm::Threads
