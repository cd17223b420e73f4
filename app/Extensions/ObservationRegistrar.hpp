#pragma once
// Change tracking for observable objects such as AppState. An object gives each of its
// observable fields a key, reports every read of a field (access) and every assignment
// just before it takes effect (willSet). Observers hear of assignments in two ways:
//  - addObserver: before every assignment of one field, until the token is cancelled;
//  - withObservationTracking: a one-shot scope; the fields read while `apply` runs are
//    watched, and the first later assignment of any of them calls onChange once, on the
//    assigning thread, before the assignment takes effect; then the scope ends.
// Every assignment notifies, also one that leaves the value as it was.
// Thread safety: access and willSet are meant for the owner's thread (the main thread);
// the registry itself is guarded by a lock, and observers are called without it held.

#include "platform/desktop/Cancellable.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace dictello {

class ObservationRegistrar {
 public:
  using Key = int;

  ObservationRegistrar();
  ~ObservationRegistrar();
  ObservationRegistrar(const ObservationRegistrar&) = delete;
  ObservationRegistrar& operator=(const ObservationRegistrar&) = delete;

  // Records a read of key in the tracking scope running on this thread, if any.
  void access(Key key) const;
  // Tells the observers of key that it is about to be assigned.
  void willSet(Key key);
  platform::CancelToken addObserver(Key key, std::function<void()> onWillSet);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

void withObservationTracking(const std::function<void()>& apply, std::function<void()> onChange);

}  // namespace dictello
