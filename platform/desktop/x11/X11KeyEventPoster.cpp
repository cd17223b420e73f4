#include "platform/desktop/x11/X11KeyEventPoster.hpp"

#include "platform/desktop/LinuxKeyCodes.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/x11/X11Session.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

// How long a paste waits for the modifier tap to see it, before it gives up pressing the
// user's held modifiers again.
constexpr std::chrono::milliseconds kTapDeliveryBound{500};

using KeySet = std::bitset<256>;

bool isLockKey(KeySym sym) {
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock;
}

// The keys bound to a modifier (Shift, Control, Mod1 to Mod5), with the modifier's bit.
// Lock keys are left out, as their modifiers are: pressing one again would flip its lock.
struct ModifierKeys {
  std::array<unsigned, 256> mask{};  // 0 for a key bound to none
  unsigned lockModifiers = 0;        // the bits of modifiers bound to a lock key
};

ModifierKeys readModifierKeys(Display* display) {
  ModifierKeys keys;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return keys;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const int code = map->modifiermap[modifier * map->max_keypermod + k];
      if (code == 0) continue;
      const unsigned bit = 1u << modifier;
      if (modifier == LockMapIndex ||
          isLockKey(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0))) {
        keys.lockModifiers |= bit;
      } else {
        keys.mask[static_cast<std::size_t>(code)] |= bit;
      }
    }
  }
  XFreeModifiermap(map);
  return keys;
}

// The keys down as the focused application sees them: those of the core keyboard, which
// any keyboard device presses and any releases.
KeySet coreKeysDown(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  KeySet down;
  for (std::size_t code = 0; code < 256; ++code) down[code] = (keys[code / 8] >> (code % 8)) & 1;
  return down;
}

// The keys one input device holds; the server keeps a state for each, and a device drops
// a press of a key it already holds.
KeySet keysDownOn(Display* display, XDevice* device) {
  KeySet down;
  XDeviceState* state = XQueryDeviceState(display, device);
  if (!state) return down;
  XInputClass* entry = state->data;
  for (int c = 0; c < state->num_classes; ++c) {
    if (entry->c_class == KeyClass) {
      const auto* keys = reinterpret_cast<XKeyState*>(entry);
      for (int code = 0; code < keys->num_keys && code < 256; ++code) {
        down[static_cast<std::size_t>(code)] = (keys->keys[code / 8] >> (code % 8)) & 1;
      }
    }
    entry = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(entry) + entry->length);
  }
  XFreeDeviceState(state);
  return down;
}

std::string keyNames(Display* display, const std::vector<int>& codes) {
  std::string names;
  for (int code : codes) {
    const char* name =
        XKeysymToString(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0));
    if (!names.empty()) names += ", ";
    names += name ? name : "key " + std::to_string(code);
  }
  return names;
}

// Why the focused application would not see exactly the modifiers of `wanted` held now,
// or nothing when it would (or when the server cannot tell).
std::optional<std::string> unclearModifiers(Display* display, const ModifierKeys& keys,
                                            unsigned wanted, const std::vector<int>& ours) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  const unsigned held = state.base_mods & ~keys.lockModifiers;
  if (held == wanted) return std::nullopt;
  std::string reason;
  if (const unsigned extra = held & ~wanted) {
    const KeySet down = coreKeysDown(display);
    std::vector<int> holding;
    for (int code = 0; code < 256; ++code) {
      if (down[static_cast<std::size_t>(code)] &&
          (keys.mask[static_cast<std::size_t>(code)] & extra))
        holding.push_back(code);
    }
    reason = (holding.empty() ? std::string("a modifier") : keyNames(display, holding)) +
             " held on another keyboard could not be lifted";
  }
  if (const unsigned missing = wanted & ~held) {
    std::vector<int> absent;
    for (int code : ours) {
      if (keys.mask[static_cast<std::size_t>(code)] & missing) absent.push_back(code);
    }
    if (!reason.empty()) reason += ", and ";
    reason += keyNames(display, absent) + " would not go down";
  }
  return reason;
}

}  // namespace

struct X11KeyEventPoster::Connection {
  Display* display = nullptr;
  // Our own injections' device, to read which keys it holds; nullptr when unknown.
  XDevice* xtest = nullptr;
  int xtestId = -1;
  ~Connection() {
    if (xtest) XCloseDevice(display, xtest);
    if (display) XCloseDisplay(display);
  }
};

X11KeyEventPoster::X11KeyEventPoster(std::shared_ptr<X11InjectionLedger> ledger)
    : ledger_(std::move(ledger)) {}

X11KeyEventPoster::~X11KeyEventPoster() = default;

KeyStrokeResult X11KeyEventPoster::postKeyStroke(int macKeyCode, std::uint64_t flags) {
  if (!connection_) {
    auto connection = std::make_unique<Connection>();
    connection->display = X11Session::open();
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!connection->display) return KeyStrokeResult::notCreated("the X display cannot be opened");
    if (!XTestQueryExtension(connection->display, &event, &error, &major, &minor)) {
      return KeyStrokeResult::notCreated("the X server has no XTEST extension to type with");
    }
    if (X11Session::xinput21Opcode(connection->display)) {
      if (const auto id = X11Session::xtestKeyboard(connection->display)) {
        connection->xtest = XOpenDevice(connection->display, static_cast<XID>(*id));
        if (connection->xtest) connection->xtestId = *id;
      }
    }
    connection_ = std::move(connection);
  }
  Display* display = connection_->display;

  int key = 0;
  if (macKeyCode == mac::kKeyV) key = XKeysymToKeycode(display, XK_v);
  if (key == 0) key = x11KeycodeForMacKeyCode(macKeyCode).value_or(0);
  if (key == 0) return KeyStrokeResult::notCreated("the keyboard layout has no key for the stroke");

  std::vector<KeySym> modifierSyms;
  if (flags & (mac::kFlagCommand | mac::kFlagControl)) modifierSyms.push_back(XK_Control_L);
  if (flags & mac::kFlagShift) modifierSyms.push_back(XK_Shift_L);
  if (flags & mac::kFlagOption) modifierSyms.push_back(XK_Alt_L);
  std::vector<int> modifiers;
  for (KeySym sym : modifierSyms) {
    const int code = XKeysymToKeycode(display, sym);
    if (code == 0) {
      return KeyStrokeResult::notCreated(std::string("the keyboard layout has no key for ") +
                                         XKeysymToString(sym));
    }
    modifiers.push_back(code);
  }

  // The focused application must see the stroke's modifiers alone: a held Shift would
  // turn Control-V into Control-Shift-V, which pastes nothing. Lifted first: every
  // modifier key down on the core keyboard, whichever keyboard holds it (the server
  // delivers a release of it from ours), and any key of the stroke our own device holds,
  // which would drop our press of it.
  const ModifierKeys modifierKeys = readModifierKeys(display);
  unsigned wanted = 0;
  for (int code : modifiers) wanted |= modifierKeys.mask[static_cast<std::size_t>(code)];
  const KeySet core = coreKeysDown(display);
  const KeySet ours = connection_->xtest ? keysDownOn(display, connection_->xtest) : KeySet{};
  std::vector<int> lifted;
  for (std::size_t code = 8; code < 256; ++code) {
    const bool modifierKey = modifierKeys.mask[code] != 0;
    if ((modifierKey && (core[code] || ours[code])) ||
        (ours[code] && static_cast<int>(code) == key)) {
      lifted.push_back(static_cast<int>(code));
    }
  }

  std::uint64_t last = 0;
  auto send = [&](int keycode, bool press) {
    last = ledger_ ? ledger_->expect(keycode, press) : 0;
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
  };
  for (int code : lifted) send(code, false);
  for (int code : modifiers) send(code, true);
  // A key still held on another keyboard, or a modifier that did not go down: the key
  // would reach the application as another shortcut, or as a bare "v".
  const auto unclear = unclearModifiers(display, modifierKeys, wanted, modifiers);
  if (!unclear) {
    send(key, true);
    send(key, false);
  }
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) send(*it, false);
  XSync(display, False);

  // Pressed again: the keys our own device held that their user (another XTEST client)
  // still holds once the tap has seen the stroke. A key held on another keyboard is never
  // pressed again from ours: that device would hold it on after the user let go, and
  // drop the next paste's press of it. Without a tap to tell, none (a key left down
  // would stick).
  std::vector<int> again;
  for (int code : lifted) {
    if (ours[static_cast<std::size_t>(code)]) again.push_back(code);
  }
  if (!again.empty() && ledger_ && ledger_->waitUntilSeen(last, kTapDeliveryBound)) {
    for (int code : again) {
      if (ledger_->userHoldsOn(connection_->xtestId, code)) send(code, true);
    }
    XSync(display, False);
  }
  if (unclear) return KeyStrokeResult::modifiersNotClear(*unclear);
  return KeyStrokeResult::posted();
}

}  // namespace platform
