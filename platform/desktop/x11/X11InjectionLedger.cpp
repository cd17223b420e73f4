#include "platform/desktop/x11/X11InjectionLedger.hpp"

#include <algorithm>

namespace platform {

namespace {
constexpr auto kNoteLifetime = std::chrono::seconds(2);
}

void X11InjectionLedger::forgetStale(std::chrono::steady_clock::time_point now) {
  while (!notes_.empty() && now - notes_.front().at > kNoteLifetime) notes_.pop_front();
}

void X11InjectionLedger::expect(int x11Keycode, bool press) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  forgetStale(now);
  notes_.push_back({x11Keycode, press, now});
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
  return true;
}

}  // namespace platform
