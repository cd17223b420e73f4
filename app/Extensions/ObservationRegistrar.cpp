/*
 * Keeps, for each registrar, a lock-guarded map from field key to numbered callbacks, and builds
 * one-shot tracking scopes on top of it. While withObservationTracking runs `apply`, access
 * appends the registrar's state and the key to a thread-local list. Each recorded read then
 * becomes a registration whose callback fires one shared OneShot. willSet copies the key's
 * callbacks under the lock and calls them after releasing it. Registrations hold the state weakly,
 * so cancelling one after its registrar is gone does nothing.
 */
#include "app/Extensions/ObservationRegistrar.hpp"

#include <atomic>
#include <utility>

namespace dictello {

struct ObservationRegistrar::State {
  std::mutex mutex;
  // Ids start at 1 and only grow, so no id is reused within a registrar, and a key's observers run
  // in the order they were added, because the inner map is ordered by id.
  std::uint64_t nextId = 1;
  std::map<Key, std::map<std::uint64_t, std::function<void()>>> observers;  // guarded by mutex

  std::uint64_t add(Key key, std::function<void()> fn) {
    std::lock_guard lock(mutex);
    auto id = nextId++;
    observers[key].emplace(id, std::move(fn));
    return id;
  }
  void remove(Key key, std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = observers.find(key);
    if (it != observers.end()) it->second.erase(id);
  }
};

namespace {

struct TrackedRead {
  std::weak_ptr<ObservationRegistrar::State> state;
  ObservationRegistrar::Key key;
};

// Points at the read list of the innermost scope running on this thread; while it is nullptr,
// access records nothing.
thread_local std::vector<TrackedRead>* currentScope = nullptr;

class Registration final : public platform::Cancellable {
 public:
  Registration(std::weak_ptr<ObservationRegistrar::State> state, ObservationRegistrar::Key key,
               std::uint64_t id)
      : state_(std::move(state)), key_(key), id_(id) {}
  void cancel() override {
    // If the registrar's state is already destroyed, the lock yields nothing and the cancel is a
    // no-op; a second cancel erases an id that is already gone.
    if (auto s = state_.lock()) s->remove(key_, id_);
  }

 private:
  std::weak_ptr<ObservationRegistrar::State> state_;
  ObservationRegistrar::Key key_;
  std::uint64_t id_;
};

// The registrations of one tracking scope; fires at most once.
struct OneShot : std::enable_shared_from_this<OneShot> {
  std::atomic<bool> fired{false};
  std::function<void()> onChange;
  std::mutex mutex;
  std::vector<std::shared_ptr<Registration>> registrations;  // guarded by mutex

  void fire() {
    // Only the first fire proceeds; a repeated or concurrent fire sees true and returns.
    if (fired.exchange(true)) return;
    std::vector<std::shared_ptr<Registration>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(registrations);
    }
    // Cancelling removes each registry entry, and with it that entry's lambda and its reference to
    // this shot.
    for (auto& r : taken) r->cancel();
    auto handler = std::move(onChange);
    if (handler) handler();
  }
};

}  // namespace

ObservationRegistrar::ObservationRegistrar() : state_(std::make_shared<State>()) {}
ObservationRegistrar::~ObservationRegistrar() = default;

void ObservationRegistrar::access(Key key) const {
  if (currentScope) currentScope->push_back({state_, key});
}

void ObservationRegistrar::willSet(Key key) {
  std::vector<std::function<void()>> toCall;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->observers.find(key);
    if (it == state_->observers.end()) return;
    for (auto& [id, fn] : it->second) toCall.push_back(fn);
  }
  // The callbacks are called with the lock released because OneShot::fire calls remove on this
  // same state, which would lock the non-recursive mutex a second time.
  for (auto& fn : toCall) fn();
}

platform::CancelToken ObservationRegistrar::addObserver(Key key, std::function<void()> onWillSet) {
  auto id = state_->add(key, std::move(onWillSet));
  return std::make_shared<Registration>(state_, key, id);
}

void withObservationTracking(const std::function<void()>& apply, std::function<void()> onChange) {
  std::vector<TrackedRead> reads;
  auto* outer = currentScope;
  // The outer scope is restored on both the normal and the throwing path, so currentScope never
  // keeps pointing at this local vector after it dies.
  currentScope = &reads;
  try {
    apply();
  } catch (...) {
    currentScope = outer;
    throw;
  }
  currentScope = outer;
  // A nested scope's reads also count for the enclosing scope, so the outer onChange fires for
  // fields that only the inner `apply` read.
  if (outer) outer->insert(outer->end(), reads.begin(), reads.end());
  // With no reads, onChange is dropped without ever being called.
  if (reads.empty()) return;

  auto shot = std::make_shared<OneShot>();
  shot->onChange = std::move(onChange);
  std::vector<std::shared_ptr<Registration>> registrations;
  for (auto& read : reads) {
    auto state = read.state.lock();
    // Reads of a registrar destroyed since the read are skipped.
    if (!state) continue;
    // The registry keeps the one-shot alive until it fires or its object goes away.
    auto id = state->add(read.key, [shot] { shot->fire(); });
    registrations.push_back(std::make_shared<Registration>(state, read.key, id));
  }
  // The shot's mutex is the one fire takes when it swaps the list out.
  std::lock_guard lock(shot->mutex);
  shot->registrations = std::move(registrations);
}

}  // namespace dictello
