#pragma once
// The keys our own key poster injects, and the keys the user holds, shared by the poster
// and the modifier tap. The poster notes each key event before sending it; the tap takes
// the note back when the event comes round as a raw event and drops it, and hands every
// other key event in as the user's. Notes older than two seconds are forgotten (an
// injection the server never delivered).
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace platform {

class X11InjectionLedger {
 public:
  // Notes one event about to be injected; the ticket names it for waitUntilSeen.
  std::uint64_t expect(int x11Keycode, bool press);
  // True (and the note is gone) when a note for this event was waiting.
  bool consume(int x11Keycode, bool press);
  // Waits, up to `bound`, until the tap has taken back the note of `ticket`. Raw events
  // come in the server's order, so by then the tap has seen every key event the server
  // handled before that one. False when no tap listens, the note was forgotten or the
  // bound passed.
  bool waitUntilSeen(std::uint64_t ticket, std::chrono::milliseconds bound);

  // The tap starts listening, with the keys down at that moment.
  void startListening(const std::vector<int>& x11KeycodesDown);
  void stopListening();
  // A key event of the user's (not one of ours), from the given source device.
  void userKey(int sourceDevice, int x11Keycode, bool press);
  // Whether the user holds the key on some device, as far as a listening tap saw.
  bool userHolds(int x11Keycode) const;
  // Whether the user holds the key on that source device (or on one unknown, as it was
  // down when the tap started), as far as a listening tap saw.
  bool userHoldsOn(int sourceDevice, int x11Keycode) const;

 private:
  struct Note {
    int keycode;
    bool press;
    std::chrono::steady_clock::time_point at;
    std::uint64_t ticket;
  };
  void forgetStale(std::chrono::steady_clock::time_point now);
  bool isWaiting(std::uint64_t ticket) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Note> notes_;        // guarded by mutex_
  std::uint64_t nextTicket_ = 1;  // guarded by mutex_
  bool listening_ = false;        // guarded by mutex_
  // (source device, keycode) of the keys the user holds; keys down when the tap started
  // have no known source (-1).
  std::set<std::pair<int, int>> userDown_;  // guarded by mutex_
};

}  // namespace platform
