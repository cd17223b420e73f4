#pragma once
// The modifier tap on X11: XInput 2 raw key events (2.1 or later, so they arrive even
// while another client grabs the keyboard) selected on the root window of its own
// display connection, read on a thread of its own. Keys are mapped by position to the
// application's key codes (LinuxKeyCodes.hpp); only modifier keys are kept, repeats are
// dropped, and the flags word is built from the keys down and Caps Lock's lock (read from
// XKB at start). Each event is handed to the callback through the main queue. Keys our own
// poster injects (noted in the shared ledger) are dropped, as a posted shortcut is not a
// change of the user's modifiers; every other key event goes into the ledger as the
// user's, so the poster knows which keys the user still holds. Only listens: X11 has no way to hold
// events back here. Owns its display connection and thread; both end at invalidate or destruction.
// A create that fails says why in lastFailure(): the desktop's cause, or the call of its
// own that failed (the reader's wake pipe, the selection of the raw key events).
// Thread safety: create, setEnabled, invalidate, lastFailure and queryKeyDown on the main
// thread; isKeyDown and currentFlags from any thread.

#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/ModifierTap.hpp"
#include "platform/desktop/x11/X11InjectionLedger.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

struct _XDisplay;

namespace platform {

class X11ModifierTap final : public ModifierTap {
 public:
  // The calls of create that can fail for a cause the desktop does not name, each the
  // real one when empty; a test gives its own to make one fail.
  struct SystemCalls {
    // pipe2(2): 0, or -1 with errno set.
    std::function<int(int fds[2], int flags)> pipe2;
    // Selects XInput 2 raw key presses and releases on `root` (XISelectEvents): what it
    // returns, Success once the request is sent (or libXi's status when it sends none);
    // the server's refusal comes later, as an X error.
    std::function<int(_XDisplay* display, unsigned long root)> selectRawKeyEvents;
  };

  // mainQueue: not owned; must outlive this. ledger: shared with the key poster, or null.
  explicit X11ModifierTap(MainQueue& mainQueue,
                          std::shared_ptr<X11InjectionLedger> ledger = nullptr,
                          SystemCalls calls = {});
  ~X11ModifierTap() override;
  X11ModifierTap(const X11ModifierTap&) = delete;
  X11ModifierTap& operator=(const X11ModifierTap&) = delete;

  bool create(Callback callback) override;
  std::string lastFailure() const override { return failure_; }
  void setEnabled(bool enabled) override;
  void invalidate() override;
  bool isKeyDown(int macKeyCode) const override;
  std::uint64_t currentFlags() const override;
  // Asks the server's keymap on the tap's own connection, through its reader's thread,
  // waiting at most keymapQueryBound seconds for the answer; past them, or when the reader
  // has ended, answers as isKeyDown.
  bool queryKeyDown(int macKeyCode) const override;
  static constexpr double keymapQueryBound = 0.5;

 private:
  struct Shared;
  struct Connection;
  void readEvents(Connection* connection);
  // On the reader's thread: asks the keymap for the queries asked so far.
  void answerKeymapQuery(_XDisplay* display);
  // On the reader's thread, as it returns: queries wait for it no longer.
  void endReading();

  bool fail(std::string failure);

  MainQueue& mainQueue_;
  std::shared_ptr<X11InjectionLedger> ledger_;
  SystemCalls calls_;
  std::string failure_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Connection> connection_;
  std::thread reader_;
};

}  // namespace platform
