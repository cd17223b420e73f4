#include "platform/desktop/x11/X11KeyEventPoster.hpp"

#include "platform/desktop/LinuxKeyCodes.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/x11/X11Session.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace platform {
namespace {

// How long a paste waits for the modifier tap to see it, before it gives up pressing the
// user's held modifiers again.
constexpr std::chrono::milliseconds kTapDeliveryBound{500};

bool isLockKey(KeySym sym) {
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock;
}

// The keys bound to a modifier (Shift, Control, Mod1 to Mod5) that are down now, on any
// keyboard. Lock keys are left alone: pressing one again would flip its lock.
std::vector<int> heldModifierKeys(Display* display) {
  std::vector<int> held;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return held;
  for (int modifier = 0; modifier < 8; ++modifier) {
    if (modifier == LockMapIndex) continue;
    for (int k = 0; k < map->max_keypermod; ++k) {
      const int code = map->modifiermap[modifier * map->max_keypermod + k];
      if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
      if (isLockKey(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0))) continue;
      if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
    }
  }
  XFreeModifiermap(map);
  return held;
}

}  // namespace

struct X11KeyEventPoster::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

X11KeyEventPoster::X11KeyEventPoster(std::shared_ptr<X11InjectionLedger> ledger)
    : ledger_(std::move(ledger)) {}

X11KeyEventPoster::~X11KeyEventPoster() = default;

bool X11KeyEventPoster::postKeyStroke(int macKeyCode, std::uint64_t flags) {
  if (!connection_) {
    auto connection = std::make_unique<Connection>();
    connection->display = X11Session::open();
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!connection->display ||
        !XTestQueryExtension(connection->display, &event, &error, &major, &minor)) {
      return false;
    }
    connection_ = std::move(connection);
  }
  Display* display = connection_->display;

  int key = 0;
  if (macKeyCode == mac::kKeyV) key = XKeysymToKeycode(display, XK_v);
  if (key == 0) key = x11KeycodeForMacKeyCode(macKeyCode).value_or(0);
  if (key == 0) return false;

  std::vector<KeySym> modifierSyms;
  if (flags & (mac::kFlagCommand | mac::kFlagControl)) modifierSyms.push_back(XK_Control_L);
  if (flags & mac::kFlagShift) modifierSyms.push_back(XK_Shift_L);
  if (flags & mac::kFlagOption) modifierSyms.push_back(XK_Alt_L);
  std::vector<int> modifiers;
  for (KeySym sym : modifierSyms) {
    const int code = XKeysymToKeycode(display, sym);
    if (code == 0) return false;
    modifiers.push_back(code);
  }

  // The focused application must see the stroke's modifiers alone: a held Shift would
  // turn Control-V into Control-Shift-V, which pastes nothing. Held modifiers are lifted
  // first.
  const std::vector<int> held = heldModifierKeys(display);
  auto send = [&](int keycode, bool press) {
    const std::uint64_t ticket = ledger_ ? ledger_->expect(keycode, press) : 0;
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
    return ticket;
  };
  for (int code : held) send(code, false);
  for (int code : modifiers) send(code, true);
  send(key, true);
  const std::uint64_t keyUp = send(key, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) send(*it, false);
  XSync(display, False);

  // Pressed again: the keys the user still holds once the tap has seen the stroke. Without
  // a tap to tell, none (a key left down would stick).
  if (!held.empty() && ledger_ && ledger_->waitUntilSeen(keyUp, kTapDeliveryBound)) {
    for (int code : held) {
      if (ledger_->userHolds(code)) send(code, true);
    }
    XSync(display, False);
  }
  return true;
}

}  // namespace platform
