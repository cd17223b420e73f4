#pragma once
// User defaults that tell who is interested when a key changes: a decorator over any
// store that passes every read and write through and, after each write or removal of a
// key, runs that key's observers on the main queue's next turn. Views that show a stored
// value (the words dictated, the hold-to-talk key) follow writes made elsewhere with it.
// Observers run for every write, also of an equal value; they read the store again.
// The store and the main queue are not owned and must outlive the decorator; work it has
// posted checks a shared flag, so it does nothing once the decorator is gone.
// Thread safety: every operation may be called from any thread; observers run on the main
// thread only. Cancelling a token on the main thread stops its observer at once.

#include "platform/desktop/Cancellable.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class MainQueue;

class ObservableUserDefaults final : public UserDefaults {
 public:
  ObservableUserDefaults(UserDefaults& store, MainQueue& mainQueue);
  ~ObservableUserDefaults() override;
  ObservableUserDefaults(const ObservableUserDefaults&) = delete;
  ObservableUserDefaults& operator=(const ObservableUserDefaults&) = delete;

  std::optional<DefaultsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, const DefaultsValue& value) override;
  void remove(std::string_view key) override;

  // Calls onChange on the main thread after every later write or removal of key, until
  // the token is cancelled.
  CancelToken observe(std::string_view key, std::function<void()> onChange);

  // The store written through.
  UserDefaults& store() { return store_; }

  struct Observers;  // the registry, shared with tokens and posted work

 private:
  void notify(std::string_view key);

  UserDefaults& store_;
  MainQueue& mainQueue_;
  std::shared_ptr<Observers> observers_;
};

}  // namespace platform
