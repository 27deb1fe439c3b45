// The launcher model's executor in the window: every work item runs on the Qt event loop of the
// UI thread, so the model, its roads and every resumption after a wait share that one thread
// with the views that bind to it.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher_core/tasks/executor.h"

namespace zm::app {

// Construct and destroy on the UI thread (the thread that runs the Qt event loop). Post and
// PostAfter may be called from any thread; each work item runs inside an ExecutorScope of this
// executor, so a coroutine that waits inside it resumes here too. Work still queued or waiting
// for its time when the executor is destroyed is destroyed unrun, also work posted while that
// happens (destroying a waiting coroutine may post more).
class QtExecutor final : public core::IExecutor {
 public:
  // Receives what a work item threw: nothing may unwind through Qt's event loop. Called on the
  // UI thread.
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit QtExecutor(ErrorHandler on_error = {});
  ~QtExecutor() override;
  QtExecutor(const QtExecutor&) = delete;
  QtExecutor& operator=(const QtExecutor&) = delete;

  // A queued call on the UI thread's event loop, after the events already posted.
  void Post(std::function<void()> work) override;
  // A single-shot Qt timer on the UI thread; a delay posted from another thread is counted from
  // the moment the UI thread takes the request.
  void PostAfter(Duration delay, std::function<void()> work) override;

 private:
  void Run(std::function<void()>& work);
  void StartTimer(Duration delay, std::function<void()> work);
  bool Late(std::function<void()>& work);

  ErrorHandler on_error_;
  // Queued calls and timers belong to it: deleting it drops them unrun.
  std::unique_ptr<QObject> context_;
  std::atomic<bool> closing_{false};
  std::mutex late_mutex_;
  std::vector<std::function<void()>> late_;
};

}  // namespace zm::app
