/*
 * Passes reads and writes to the wrapped store, and after each write or removal queues one
 * main-queue turn that looks up and calls that key's observers. The registry is shared with tokens
 * and queued work through weak pointers. The destructor marks the registry dead and empties it, so
 * later turns and cancels find nothing to call.
 */
#include "platform/desktop/ObservableUserDefaults.hpp"

#include "platform/desktop/MainQueue.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace platform {

struct ObservableUserDefaults::Observers {
  struct Entry {
    std::string key;
    std::function<void()> onChange;
  };

  std::mutex mutex;
  bool alive = true;                                        // guarded by mutex
  std::uint64_t nextId = 0;                                 // guarded by mutex
  // Ids only grow, so walking the map calls observers in the order they registered.
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries;  // guarded by mutex

  std::vector<std::shared_ptr<Entry>> interestedIn(std::string_view key) {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Entry>> found;
    if (!alive) return found;
    for (const auto& [id, entry] : entries) {
      if (entry->key == key) found.push_back(entry);
    }
    return found;
  }

  bool stillRegistered(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex);
    if (!alive) return false;
    // Checked again before each call, so an observer that an earlier one cancelled in the same
    // turn is skipped.
    for (const auto& [id, e] : entries) {
      if (e == entry) return true;
    }
    return false;
  }
};

namespace {

class ObserverToken final : public Cancellable {
 public:
  ObserverToken(std::weak_ptr<ObservableUserDefaults::Observers> observers, std::uint64_t id)
      : observers_(std::move(observers)), id_(id) {}
  void cancel() override {
    if (auto observers = observers_.lock()) {
      std::lock_guard lock(observers->mutex);
      // Erasing an id that is already gone does nothing, so a second cancel is harmless.
      observers->entries.erase(id_);
    }
  }

 private:
  std::weak_ptr<ObservableUserDefaults::Observers> observers_;
  std::uint64_t id_;
};

}  // namespace

ObservableUserDefaults::ObservableUserDefaults(UserDefaults& store, MainQueue& mainQueue)
    : store_(store), mainQueue_(mainQueue), observers_(std::make_shared<Observers>()) {}

ObservableUserDefaults::~ObservableUserDefaults() {
  std::lock_guard lock(observers_->mutex);
  observers_->alive = false;
  observers_->entries.clear();
}

std::optional<DefaultsValue> ObservableUserDefaults::value(std::string_view key) const {
  return store_.value(key);
}

void ObservableUserDefaults::setValue(std::string_view key, const DefaultsValue& value) {
  store_.setValue(key, value);
  // The store is written first, so observers that read it on their turn see this value or a later
  // one.
  notify(key);
}

void ObservableUserDefaults::remove(std::string_view key) {
  store_.remove(key);
  notify(key);
}

CancelToken ObservableUserDefaults::observe(std::string_view key, std::function<void()> onChange) {
  std::lock_guard lock(observers_->mutex);
  auto id = observers_->nextId++;
  observers_->entries.emplace(id, std::make_shared<Observers::Entry>(
                                      Observers::Entry{std::string(key), std::move(onChange)}));
  return std::make_shared<ObserverToken>(observers_, id);
}

void ObservableUserDefaults::notify(std::string_view key) {
  // The observers are looked up on the main thread, at the turn that runs them, so one
  // registered or cancelled in between is seen as it is then.
  mainQueue_.async([observers = std::weak_ptr<Observers>(observers_), key = std::string(key)] {
    auto live = observers.lock();
    if (!live) return;
    for (const auto& entry : live->interestedIn(key)) {
      if (live->stillRegistered(entry) && entry->onChange) entry->onChange();
    }
  });
}

}  // namespace platform
