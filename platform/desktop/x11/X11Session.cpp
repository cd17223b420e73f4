#include "platform/desktop/x11/X11Session.hpp"

#include "platform/base/Environment.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace platform {
namespace {

// Xlib ends the process when a connection breaks unless the exit handler returns; the
// owner notices the dead connection at its next call and stops using it.
void keepRunningOnConnectionLoss(Display*, void*) {}

}  // namespace

std::optional<std::string> X11Session::displayName() {
  auto name = environmentValue("DISPLAY");
  if (!name || name->empty()) return std::nullopt;
  return name;
}

bool X11Session::isWayland() {
  if (environmentValue("XDG_SESSION_TYPE") == std::optional<std::string>("wayland")) return true;
  const auto wayland = environmentValue("WAYLAND_DISPLAY");
  return wayland && !wayland->empty();
}

Display* X11Session::open() {
  const auto name = displayName();
  if (!name) return nullptr;
  Display* display = XOpenDisplay(name->c_str());
  if (display) XSetIOErrorExitHandler(display, keepRunningOnConnectionLoss, nullptr);
  return display;
}

std::optional<int> X11Session::xinput21Opcode(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2;
  int minor = 1;
  if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
  if (major < 2 || (major == 2 && minor < 1)) return std::nullopt;
  return opcode;
}

std::optional<int> X11Session::xtestKeyboard(Display* display) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  std::optional<int> id;
  for (int i = 0; i < count && !id; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) {
      id = devices[i].deviceid;
    }
  }
  if (devices) XIFreeDeviceInfo(devices);
  return id;
}

std::optional<UntrustedReason> X11Session::untrustedReason() {
  using Cause = UntrustedReason::Cause;
  if (isWayland()) return UntrustedReason{Cause::waylandSession, {}};
  const auto name = displayName();
  if (!name) return UntrustedReason{Cause::noDisplay, {}};
  Display* display = open();
  if (!display) return UntrustedReason{Cause::displayUnavailable, *name};
  std::optional<UntrustedReason> reason;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!xinput21Opcode(display)) {
    reason = UntrustedReason{Cause::noXInput21, *name};
  } else if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    reason = UntrustedReason{Cause::noXTest, *name};
  }
  XCloseDisplay(display);
  return reason;
}

}  // namespace platform
