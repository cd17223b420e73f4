#pragma once
// Posts keystrokes on X11 through XTEST, on a display connection of its own (opened at
// the first post). Command and Control both become Left Control (the Linux shortcut
// modifier), Shift Left Shift, Option Left Alt; V is the key that yields "v" in the
// current layout (the V position when none does), other keys go by position. Modifiers
// go down first and up last. Modifiers the user holds are lifted for the stroke, so the
// application sees the stroke's own modifiers alone, and pressed again afterwards if the
// user still holds them (as the modifier tap saw it through the ledger). Every injected
// key, lifts and presses again included, is noted in the shared ledger first, so the
// modifier tap takes none of them for the user's.
// Owns its display connection. Thread safety: main thread only; a stroke with held
// modifiers waits, briefly, for the tap's thread to see it.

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

  bool postKeyStroke(int macKeyCode, std::uint64_t flags) override;

 private:
  struct Connection;
  std::shared_ptr<X11InjectionLedger> ledger_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform
