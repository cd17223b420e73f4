#pragma once
// The application's in-process notifications by name ("openOnboarding"): observers
// register for a name and are called, in registration order, on the thread that posts,
// before post returns. Notifications carry no object and no payload.
// An observer that throws is dropped from that delivery only (the exception is swallowed).
// Observers may post, add or cancel observers while being called; an observer added
// during a post is not called for that post.
// Thread safety: every operation may be called from any thread.

#include "platform/desktop/Cancellable.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class NotificationCenter {
 public:
  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls handler at every post of name until the token is cancelled.
  CancelToken addObserver(std::string_view name, std::function<void()> handler);
  void post(std::string_view name);

 private:
  struct Observer;
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace platform
