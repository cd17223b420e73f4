/*
 * Keeps observers in a registry that is shared with the cancel tokens. The tokens reach the
 * registry and their observer only through weak pointers, so a token used after the center is gone
 * does nothing. post copies the matching observers under the lock and calls them after releasing
 * it, which lets handlers post, add or cancel.
 */
#include "platform/desktop/NotificationCenter.hpp"

#include "platform/desktop/OnceCancellable.hpp"

#include <atomic>

namespace platform {

struct NotificationCenter::Observer {
  std::string name;
  std::function<void()> handler;
  std::atomic<bool> active{true};
};

struct NotificationCenter::Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers;  // guarded by mutex
};

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}
NotificationCenter::~NotificationCenter() = default;

CancelToken NotificationCenter::addObserver(std::string_view name, std::function<void()> handler) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::string(name);
  observer->handler = std::move(handler);
  {
    std::lock_guard lock(registry_->mutex);
    registry_->observers.push_back(observer);
  }
  std::weak_ptr<Registry> weakRegistry = registry_;
  std::weak_ptr<Observer> weakObserver = observer;
  return OnceCancellable::make([weakRegistry, weakObserver] {
    auto registry = weakRegistry.lock();
    auto target = weakObserver.lock();
    if (!registry || !target) return;
    // Cleared before the erase, so a post that has already copied this observer skips it.
    target->active = false;
    std::lock_guard lock(registry->mutex);
    std::erase(registry->observers, target);
  });
}

void NotificationCenter::post(std::string_view name) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& observer : registry_->observers) {
      if (observer->name == name) matching.push_back(observer);
    }
  }
  for (const auto& observer : matching) {
    // Checked before each call, so an observer that an earlier handler cancelled in the same post
    // is not called.
    if (!observer->active) continue;
    try {
      observer->handler();
    } catch (...) {
      // An observer's failure must not keep the others from hearing the notification.
    }
  }
}

}  // namespace platform
