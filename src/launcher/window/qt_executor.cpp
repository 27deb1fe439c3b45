#include "launcher/window/qt_executor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <utility>

namespace zm::app {

QtExecutor::QtExecutor(ErrorHandler on_error) : on_error_(std::move(on_error)), context_(std::make_unique<QObject>()) {}

QtExecutor::~QtExecutor() {
  closing_ = true;
  // Deleting the context removes its queued calls and its timers; destroying their work can
  // post more, which Late keeps and which is destroyed here as well, outside the lock.
  context_.reset();
  for (;;) {
    std::vector<std::function<void()>> late;
    {
      std::lock_guard lock(late_mutex_);
      if (late_.empty()) break;
      late.swap(late_);
    }
  }
}

bool QtExecutor::Late(std::function<void()>& work) {
  if (!closing_) return false;
  std::lock_guard lock(late_mutex_);
  late_.push_back(std::move(work));
  return true;
}

void QtExecutor::Run(std::function<void()>& work) { core::RunWorkItem(*this, work, on_error_); }

void QtExecutor::Post(std::function<void()> work) {
  if (Late(work)) return;
  QMetaObject::invokeMethod(
      context_.get(), [this, work = std::move(work)]() mutable { Run(work); }, Qt::QueuedConnection);
}

void QtExecutor::PostAfter(Duration delay, std::function<void()> work) {
  if (Late(work)) return;
  if (QThread::currentThread() == context_->thread()) {
    StartTimer(delay, std::move(work));
    return;
  }
  QMetaObject::invokeMethod(
      context_.get(), [this, delay, work = std::move(work)]() mutable { StartTimer(delay, std::move(work)); },
      Qt::QueuedConnection);
}

void QtExecutor::StartTimer(Duration delay, std::function<void()> work) {
  using std::chrono::milliseconds;
  const auto ms = delay <= Duration::zero() ? milliseconds(0) : std::chrono::ceil<milliseconds>(delay);
  auto* timer = new QTimer(context_.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, timer, work = std::move(work)]() mutable {
    // The connection (and with it the work) goes with the timer, after this call.
    timer->deleteLater();
    Run(work);
  });
  timer->start(static_cast<int>(std::min<long long>(ms.count(), INT_MAX)));
}

}  // namespace zm::app
