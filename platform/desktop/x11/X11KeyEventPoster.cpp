#include "platform/desktop/x11/X11KeyEventPoster.hpp"

#include "platform/desktop/LinuxKeyCodes.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/x11/X11Session.hpp"

#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace platform {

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

  auto send = [&](int keycode, bool press) {
    if (ledger_) ledger_->expect(keycode, press);
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
  };
  for (int code : modifiers) send(code, true);
  send(key, true);
  send(key, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) send(*it, false);
  XSync(display, False);
  return true;
}

}  // namespace platform
