#include "platform/desktop/x11/X11InjectionLedger.hpp"

#include <algorithm>

namespace platform {

namespace {
constexpr auto kNoteLifetime = std::chrono::seconds(2);
constexpr int kUnknownSource = -1;
}  // namespace

void X11InjectionLedger::forgetStale(std::chrono::steady_clock::time_point now) {
  while (!notes_.empty() && now - notes_.front().at > kNoteLifetime) notes_.pop_front();
}

bool X11InjectionLedger::isWaiting(std::uint64_t ticket) const {
  return std::any_of(notes_.begin(), notes_.end(),
                     [&](const Note& n) { return n.ticket == ticket; });
}

std::uint64_t X11InjectionLedger::expect(int x11Keycode, bool press) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  forgetStale(now);
  const std::uint64_t ticket = nextTicket_++;
  notes_.push_back({x11Keycode, press, now, ticket});
  return ticket;
}

bool X11InjectionLedger::consume(int x11Keycode, bool press) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  forgetStale(now);
  const auto it = std::find_if(notes_.begin(), notes_.end(), [&](const Note& n) {
    return n.keycode == x11Keycode && n.press == press;
  });
  if (it == notes_.end()) return false;
  notes_.erase(it);
  changed_.notify_all();
  return true;
}

bool X11InjectionLedger::waitUntilSeen(std::uint64_t ticket, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!listening_) return false;
    forgetStale(std::chrono::steady_clock::now());
    if (!isWaiting(ticket)) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return listening_ && !isWaiting(ticket);
    }
  }
}

void X11InjectionLedger::startListening(const std::vector<int>& x11KeycodesDown) {
  std::lock_guard lock(mutex_);
  listening_ = true;
  userDown_.clear();
  for (int keycode : x11KeycodesDown) userDown_.emplace(kUnknownSource, keycode);
  changed_.notify_all();
}

void X11InjectionLedger::stopListening() {
  std::lock_guard lock(mutex_);
  listening_ = false;
  userDown_.clear();
  changed_.notify_all();
}

void X11InjectionLedger::userKey(int sourceDevice, int x11Keycode, bool press) {
  std::lock_guard lock(mutex_);
  if (!listening_) return;
  if (press) {
    userDown_.emplace(sourceDevice, x11Keycode);
  } else {
    userDown_.erase({sourceDevice, x11Keycode});
    userDown_.erase({kUnknownSource, x11Keycode});
  }
}

bool X11InjectionLedger::userHolds(int x11Keycode) const {
  std::lock_guard lock(mutex_);
  return listening_ && std::any_of(userDown_.begin(), userDown_.end(),
                                   [&](const auto& key) { return key.second == x11Keycode; });
}

bool X11InjectionLedger::userHoldsOn(int sourceDevice, int x11Keycode) const {
  std::lock_guard lock(mutex_);
  return listening_ && (userDown_.count({sourceDevice, x11Keycode}) > 0 ||
                        userDown_.count({kUnknownSource, x11Keycode}) > 0);
}

}  // namespace platform
