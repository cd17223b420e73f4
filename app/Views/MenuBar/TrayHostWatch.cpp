#include "app/Views/MenuBar/TrayHostWatch.hpp"

#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <string>

#include <xcb/xcb.h>
// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace dictello {

struct TrayHostWatch::X11 {
  Display* display = nullptr;
  ::Window root = 0;
  Atom selection = 0;  // _NET_SYSTEM_TRAY_S<screen>
  Atom manager = 0;    // MANAGER
  Atom colours = 0;    // _NET_SYSTEM_TRAY_COLORS
  // The manager window whose colour changes we hear of; 0 for none yet.
  ::Window watched = 0;

  ::Window managerWindow() const { return XGetSelectionOwner(display, selection); }

  // Asks the server for the manager window's property changes, once per manager.
  void watch(::Window window) {
    if (window == 0 || window == watched) return;
    watched = window;
    XSelectInput(display, window, PropertyChangeMask);
    XFlush(display);
  }
};

TrayHostWatch::TrayHostWatch(std::function<void()> onHostAppeared,
                             std::function<void()> onColoursChanged)
    : onHostAppeared_(std::move(onHostAppeared)), onColoursChanged_(std::move(onColoursChanged)) {
  auto* x11Application =
      qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11Application || !x11Application->display()) return;
  x11_ = std::make_unique<X11>();
  X11& x = *x11_;
  x.display = x11Application->display();
  const int screen = DefaultScreen(x.display);
  x.root = RootWindow(x.display, screen);
  x.selection =
      XInternAtom(x.display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  x.manager = XInternAtom(x.display, "MANAGER", False);
  x.colours = XInternAtom(x.display, "_NET_SYSTEM_TRAY_COLORS", False);
  x.watch(x.managerWindow());
  qGuiApp->installNativeEventFilter(this);
}

TrayHostWatch::~TrayHostWatch() {
  if (x11_ && qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

std::optional<QColor> TrayHostWatch::foreground() {
  if (!x11_) return std::nullopt;
  X11& x = *x11_;
  const ::Window window = x.managerWindow();
  if (window == 0) return std::nullopt;
  x.watch(window);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Four colours (foreground, error, warning, success) of three 16-bit components each.
  const int status = XGetWindowProperty(x.display, window, x.colours, 0, 12, False, XA_CARDINAL,
                                        &type, &format, &count, &after, &data);
  std::optional<QColor> colour;
  if (status == Success && type == XA_CARDINAL && format == 32 && count >= 3 && data) {
    // Xlib hands 32-bit items back as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    auto component = [](unsigned long value) { return static_cast<int>(std::min(value, 65535ul)); };
    colour = QColor::fromRgba64(component(values[0]), component(values[1]), component(values[2]));
  }
  if (data) XFree(data);
  return colour;
}

bool TrayHostWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!x11_ || eventType != "xcb_generic_event_t" || !message) return false;
  const X11& x = *x11_;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7f;
  std::function<void()>* reaction = nullptr;
  if (type == XCB_CLIENT_MESSAGE) {
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (client->window == x.root && client->type == x.manager && client->format == 32 &&
        client->data.data32[1] == x.selection) {
      reaction = &onHostAppeared_;
    }
  } else if (type == XCB_PROPERTY_NOTIFY) {
    const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (property->window == x.watched && property->atom == x.colours) reaction = &onColoursChanged_;
  }
  // Qt handles the event after this filter: react once it has (the tray icon then knows
  // of the new host).
  if (reaction && *reaction) QTimer::singleShot(0, &context_, *reaction);
  return false;
}

}  // namespace dictello
