/*
 * Implements the test application object: windows live in a list the test edits, and will-close
 * handlers sit in a separately shared registry. Cancel tokens and window callbacks hold only weak
 * references to that registry, so cancelling or closing a window after the application is
 * destroyed does nothing.
 */
#include "platform/desktop/fake/FakeApplication.hpp"

#include "platform/base/Error.hpp"
#include "platform/desktop/OnceCancellable.hpp"

#include <algorithm>

namespace platform {

// Registry of handlers keyed by an id that only grows, so the id of a cancelled handler is never
// reused.
struct FakeApplication::Handlers {
  struct Entry {
    std::uint64_t id;
    std::function<void(Window&)> handler;
  };
  std::vector<Entry> entries;
  std::uint64_t nextId = 0;

  void notify(Window& window) {
    // Iterates a copy and rechecks each id, so a handler cancelled by an earlier one in the same
    // round is skipped, and one added during the round first runs at the next close.
    const auto snapshot = entries;  // handlers may cancel themselves
    for (const auto& entry : snapshot) {
      const bool stillThere = std::any_of(entries.begin(), entries.end(),
                                          [&](const Entry& e) { return e.id == entry.id; });
      if (stillThere) entry.handler(window);
    }
  }
};

FakeApplication::FakeApplication() : handlers_(std::make_shared<Handlers>()) {}

void FakeApplication::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  policies_.push_back(policy);
}

std::vector<std::shared_ptr<Window>> FakeApplication::windows() {
  return {windows_.begin(), windows_.end()};
}

CancelToken FakeApplication::onWindowWillClose(std::function<void(Window&)> handler) {
  const std::uint64_t id = handlers_->nextId++;
  handlers_->entries.push_back({id, std::move(handler)});
  std::weak_ptr<Handlers> weak = handlers_;
  return OnceCancellable::make([weak, id] {
    if (auto handlers = weak.lock()) {
      std::erase_if(handlers->entries, [id](const Handlers::Entry& e) { return e.id == id; });
    }
  });
}

void FakeApplication::openNewInstance(const std::map<std::string, std::string>& environment) {
  // Counting and recording happen before the throw, so failed requests still show in
  // newInstanceCount and newInstanceEnvironment.
  ++newInstances_;
  newInstanceEnvironment_ = environment;
  if (newInstanceFails_) {
    throw Error("Application", 1, "Could not start a new instance of dictello");
  }
}

bool FakeApplication::openURL(std::string_view url) {
  urls_.emplace_back(url);
  return true;
}

std::shared_ptr<FakeWindow> FakeApplication::addWindow(std::string identifier, std::string title,
                                                       std::string className, bool visible) {
  auto window = std::make_shared<FakeWindow>(std::move(identifier), std::move(title),
                                             std::move(className), visible);
  std::weak_ptr<Handlers> weak = handlers_;
  window->setWillClose([weak](Window& w) {
    if (auto handlers = weak.lock()) handlers->notify(w);
  });
  windows_.push_back(window);
  return window;
}

void FakeApplication::removeWindow(const std::shared_ptr<FakeWindow>& window) {
  // Removes by pointer from the list only; the window's will-close callback set in addWindow is
  // left in place.
  std::erase(windows_, window);
}

}  // namespace platform
