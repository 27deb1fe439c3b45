// The launcher model's executor in the Win32 window: every work item runs on the thread that
// made the executor, from its message loop, through a message-only window of its own. Post is a
// PostMessageW of a private message; PostAfter is a SetTimer on that window.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "launcher_core/tasks/executor.h"

namespace zm::app::win32 {

// Construct and destroy on the UI thread, which must run a message loop (GetMessageW,
// DispatchMessageW) for the work to run. Post and PostAfter may be called from any thread; each
// work item runs inside an ExecutorScope of this executor. One message per work item, so input
// and painting interleave with a long queue. Work still queued or waiting for its time when the
// executor is destroyed is destroyed unrun, also work posted while that happens.
class UiExecutor final : public core::IExecutor {
 public:
  // Receives what a work item threw: nothing may unwind through the window procedure. Called on
  // the UI thread.
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit UiExecutor(ErrorHandler on_error = {});
  ~UiExecutor() override;
  UiExecutor(const UiExecutor&) = delete;
  UiExecutor& operator=(const UiExecutor&) = delete;

  void Post(std::function<void()> work) override;
  // A delay posted from another thread is counted from the moment the UI thread takes it.
  void PostAfter(Duration delay, std::function<void()> work) override;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void RunNext();
  void StartTimer(UINT_PTR id, UINT milliseconds);
  void RunTimer(UINT_PTR id);
  void Run(std::function<void()>& work);
  // While closing, keeps `work` to be destroyed by the destructor; true when it did.
  bool Late(std::function<void()>& work);

  ErrorHandler on_error_;
  HWND window_ = nullptr;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 0;
  std::vector<std::function<void()>> late_;
};

}  // namespace zm::app::win32
