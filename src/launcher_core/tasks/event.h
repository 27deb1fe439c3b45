// A small multicast event for the launcher model's notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zm::core {

// Handlers run synchronously on the raising thread, in subscription order. Not thread-safe: the
// model subscribes, unsubscribes and raises on its own thread only. A handler may subscribe or
// unsubscribe while the event is being raised; the change counts from the next Raise.
template <class... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;
  using Id = std::uint64_t;

  Id Subscribe(Handler handler) {
    Id id = ++last_id_;
    handlers_.emplace_back(id, std::move(handler));
    return id;
  }

  void Unsubscribe(Id id) {
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
  }

  bool HasSubscribers() const { return !handlers_.empty(); }

  void Raise(Args... args) const {
    if (handlers_.empty()) return;
    auto handlers = handlers_;
    for (const auto& entry : handlers) entry.second(args...);
  }

 private:
  std::vector<std::pair<Id, Handler>> handlers_;
  Id last_id_ = 0;
};

}  // namespace zm::core
