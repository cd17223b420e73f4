#pragma once
// Posts keystrokes on X11 through XTEST, on a display connection of its own (opened at
// the first post). Command and Control both become Left Control (the Linux shortcut
// modifier), Shift Left Shift, Option Left Alt; V is the key that yields "v" in the
// current layout (the V position when none does), other keys go by position. Modifiers
// go down first and up last.
// The focused application sees the stroke's modifiers alone. The server keeps a key state
// for each input device and one for the core keyboard they all feed; our strokes come
// from the XTEST device, the user's keyboard is another. Every modifier held, on any
// device, is lifted for the stroke (a release from our device lifts it on the core
// keyboard too). Afterwards only the keys our own device held are pressed again, and
// only while their user (another XTEST client, such as a test or xdotool) still holds
// them, as the modifier tap saw it through the ledger: a key pressed again from our
// device for another keyboard would stay down on ours after the user let go, and ours
// would drop the next stroke's press of it. Keys of the stroke left down on our device
// are lifted first for the same reason. When the modifiers are still not exactly the
// stroke's after that, the key is not posted and the result says why.
// Every injected key, lifts and presses again included, is noted in the shared ledger
// first, so the modifier tap takes none of them for the user's.
// Owns its display connection. Thread safety: main thread only; a stroke with modifiers
// held on our own device waits, briefly, for the tap's thread to see it.

#include "platform/desktop/KeyEventPoster.hpp"
#include "platform/desktop/x11/X11InjectionLedger.hpp"

#include <memory>

namespace platform {

class X11KeyEventPoster final : public KeyEventPoster {
 public:
  explicit X11KeyEventPoster(std::shared_ptr<X11InjectionLedger> ledger = nullptr);
  ~X11KeyEventPoster() override;
  X11KeyEventPoster(const X11KeyEventPoster&) = delete;
  X11KeyEventPoster& operator=(const X11KeyEventPoster&) = delete;

  KeyStrokeResult postKeyStroke(int macKeyCode, std::uint64_t flags) override;

 private:
  struct Connection;
  std::shared_ptr<X11InjectionLedger> ledger_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform
