// The model's command object, which the window binds its buttons to.
#pragma once

#include <functional>
#include <utility>

#include "launcher_core/tasks/event.h"

namespace zm::core {

// Holds one action without arguments or result. Always executable: the window enables the
// buttons of the bottom bar through the model's CanPlay, CanRepair and CanOpenSettings, and
// prompt buttons are always enabled, so CanExecuteChanged is there for the binding and never
// raised by the model. Model thread only.
class Command {
 public:
  explicit Command(std::function<void()> action) : action_(std::move(action)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Runs the action on the calling thread. The action may destroy this command (a prompt's
  // button removes its prompt), so it runs from a copy.
  void Execute() const {
    if (!action_) return;
    std::function<void()> action = action_;
    action();
  }
  bool CanExecute() const { return true; }

  // Mutable so that a binding holding a const command can subscribe.
  mutable Event<> CanExecuteChanged;

 private:
  std::function<void()> action_;
};

}  // namespace zm::core
