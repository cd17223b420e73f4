#pragma once
// The keys our own key poster is about to inject, so the modifier tap can tell them from
// the user's: the poster notes each key event before sending it, the tap takes the note
// back when the event comes round as a raw event and drops it. Notes older than two
// seconds are forgotten (an injection the server never delivered).
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <deque>
#include <mutex>

namespace platform {

class X11InjectionLedger {
 public:
  void expect(int x11Keycode, bool press);
  // True (and the note is gone) when a note for this event was waiting.
  bool consume(int x11Keycode, bool press);

 private:
  struct Note {
    int keycode;
    bool press;
    std::chrono::steady_clock::time_point at;
  };
  void forgetStale(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::deque<Note> notes_;  // guarded by mutex_
};

}  // namespace platform
