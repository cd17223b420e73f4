#pragma once
// A stream of values that keeps a current value: a new subscriber receives the current
// value at once, then every value sent, on the sender's thread. removeDuplicates() gives
// a view of the same stream in which a subscriber is not given a value equal to the one
// it received just before.
// Thread safety: send, value and subscribe may be called from any thread; each subscriber
// is called without the subject's lock held, one value at a time per sender.

#include "platform/desktop/Cancellable.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dictello {

template <class T>
class CurrentValueSubject {
  struct State {
    std::mutex mutex;
    T value;  // guarded by mutex
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void(const T&)>> subscribers;  // guarded by mutex
    explicit State(T v) : value(std::move(v)) {}
  };

  class Subscription final : public platform::Cancellable {
   public:
    Subscription(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    void cancel() override {
      if (auto s = state_.lock()) {
        std::lock_guard lock(s->mutex);
        s->subscribers.erase(id_);
      }
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
  };

 public:
  // A subscribable view of the subject.
  class Publisher {
   public:
    // Calls receive with the current value now, then with every value sent, until the
    // token is cancelled.
    platform::CancelToken sink(std::function<void(const T&)> receive) const {
      if (removesDuplicates_) {
        auto last = std::make_shared<std::optional<T>>();
        receive = [last, inner = std::move(receive)](const T& v) {
          if (*last && **last == v) return;
          *last = v;
          inner(v);
        };
      }
      T current;
      std::uint64_t id;
      {
        std::lock_guard lock(state_->mutex);
        id = state_->nextId++;
        state_->subscribers.emplace(id, receive);
        current = state_->value;
      }
      receive(current);
      return std::make_shared<Subscription>(state_, id);
    }
    Publisher removeDuplicates() const { return Publisher(state_, true); }

   private:
    friend class CurrentValueSubject;
    Publisher(std::shared_ptr<State> s, bool removes)
        : state_(std::move(s)), removesDuplicates_(removes) {}
    std::shared_ptr<State> state_;
    bool removesDuplicates_;
  };

  explicit CurrentValueSubject(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  CurrentValueSubject(const CurrentValueSubject&) = delete;
  CurrentValueSubject& operator=(const CurrentValueSubject&) = delete;

  void send(const T& v) {
    std::vector<std::function<void(const T&)>> receivers;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = v;
      for (auto& [id, fn] : state_->subscribers) receivers.push_back(fn);
    }
    for (auto& fn : receivers) fn(v);
  }
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  Publisher publisher() const { return Publisher(state_, false); }
  Publisher removeDuplicates() const { return Publisher(state_, true); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dictello
