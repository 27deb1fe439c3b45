/*
 * Helpers behind Task: the failure an abandoned task reads as, the executor an awaiting coroutine
 * resumes on, and a cancellation test.
 */
#include "launcher_core/tasks/task.h"

namespace zm::core::detail {

std::exception_ptr AbandonedError() {
  return std::make_exception_ptr(InvalidOperationError("the task was abandoned before it finished"));
}

IExecutor& ResumeExecutor() {
  IExecutor* executor = CurrentExecutor();
  if (executor == nullptr) {
    throw InvalidOperationError("a task was awaited on a thread without a current executor");
  }
  return *executor;
}

bool IsCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    // An exception_ptr can only be typed by rethrowing it and catching.
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zm::core::detail
