/*
 * Runs work on the creating thread through a hidden message-only window. Post queues work under
 * the mutex and posts a run message. PostAfter stores work under a new id and posts a message, so
 * SetTimer is called on the window's thread, whose WM_TIMER then runs the work once. After
 * destruction begins, posts go to late_, and the destructor drains all three stores until they are
 * empty.
 */
#include "launcher/win32/ui_executor.h"

#include <chrono>
#include <utility>

namespace zm::app::win32 {
namespace {

constexpr UINT kRunMessage = WM_APP + 1;
constexpr UINT kTimerMessage = WM_APP + 2;
constexpr wchar_t kClassName[] = L"ZelvoMarunExecutor";

void RegisterClassOnce(HINSTANCE instance, WNDPROC procedure) {
  // The static registers the class once per process.
  static const ATOM atom = [&] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = procedure;
    type.hInstance = instance;
    type.lpszClassName = kClassName;
    return ::RegisterClassExW(&type);
  }();
  (void)atom;
}

}  // namespace

UiExecutor::UiExecutor(ErrorHandler on_error) : on_error_(std::move(on_error)) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  RegisterClassOnce(instance, &UiExecutor::Procedure);
  window_ = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  // Lets the static Procedure find this executor.
  if (window_ != nullptr) ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

UiExecutor::~UiExecutor() {
  closing_ = true;
  if (window_ != nullptr) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  // Destroying a waiting coroutine may post more; that lands in late_ and goes here too.
  for (;;) {
    std::deque<std::function<void()>> queue;
    std::map<UINT_PTR, std::function<void()>> timers;
    std::vector<std::function<void()>> late;
    {
      std::lock_guard lock(mutex_);
      queue.swap(queue_);
      timers.swap(timers_);
      late.swap(late_);
    }
    // Drained work is destroyed unrun when the locals leave scope, outside the lock; the loop ends
    // on the first pass that finds nothing.
    if (queue.empty() && timers.empty() && late.empty()) break;
  }
}

bool UiExecutor::Late(std::function<void()>& work) {
  // Once closing, work is kept only so the destructor can destroy it.
  if (!closing_) return false;
  std::lock_guard lock(mutex_);
  late_.push_back(std::move(work));
  return true;
}

void UiExecutor::Post(std::function<void()> work) {
  if (Late(work)) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ::PostMessageW(window_, kRunMessage, 0, 0);
}

void UiExecutor::PostAfter(Duration delay, std::function<void()> work) {
  if (Late(work)) return;
  using std::chrono::milliseconds;
  // The delay is rounded up to whole milliseconds and clamped: 1.2 ms gives 2, zero or less gives
  // 0, and longer waits are capped at USER_TIMER_MAXIMUM.
  const auto ms = delay <= Duration::zero() ? milliseconds(0) : std::chrono::ceil<milliseconds>(delay);
  const UINT timeout = static_cast<UINT>(std::min<long long>(ms.count(), USER_TIMER_MAXIMUM));
  UINT_PTR id = 0;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and serve as both the map key and the SetTimer id.
    id = ++next_timer_;
    timers_.emplace(id, std::move(work));
  }
  // SetTimer belongs to the window's own thread.
  ::PostMessageW(window_, kTimerMessage, static_cast<WPARAM>(id), static_cast<LPARAM>(timeout));
}

LRESULT CALLBACK UiExecutor::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Once the destructor clears the user data, messages fall through to DefWindowProc.
  auto* self = reinterpret_cast<UiExecutor*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    switch (message) {
      case kRunMessage:
        self->RunNext();
        return 0;
      case kTimerMessage:
        self->StartTimer(static_cast<UINT_PTR>(wparam), static_cast<UINT>(lparam));
        return 0;
      case WM_TIMER:
        self->RunTimer(static_cast<UINT_PTR>(wparam));
        return 0;
      default:
        break;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void UiExecutor::RunNext() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    // Each message runs one item, and Post sends one message per item.
    if (queue_.empty()) return;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  Run(work);
}

void UiExecutor::StartTimer(UINT_PTR id, UINT milliseconds) {
  // USER_TIMER_MINIMUM is 10 ms; a shorter wait is a wait of that long.
  if (::SetTimer(window_, id, milliseconds, nullptr) == 0) RunTimer(id);
}

void UiExecutor::RunTimer(UINT_PTR id) {
  ::KillTimer(window_, id);
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    work = std::move(found->second);
    timers_.erase(found);
  }
  Run(work);
}

void UiExecutor::Run(std::function<void()>& work) { core::RunWorkItem(*this, work, on_error_); }

}  // namespace zm::app::win32
