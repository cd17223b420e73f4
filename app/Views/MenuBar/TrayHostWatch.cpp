#include "app/Views/MenuBar/TrayHostWatch.hpp"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <string>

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
  // The manager window whose colours and end we hear of; 0 for none.
  ::Window watched = 0;
  std::unique_ptr<QSocketNotifier> notifier;

  ~X11() {
    notifier.reset();
    if (display) XCloseDisplay(display);
  }

  ::Window managerWindow() const { return XGetSelectionOwner(display, selection); }

  // Asks the server for the manager window's property changes and its destruction, once
  // per manager.
  void watch(::Window window) {
    if (window == 0 || window == watched) return;
    watched = window;
    XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask);
    XFlush(display);
  }
};

TrayHostWatch::TrayHostWatch(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
  auto* x11Application =
      qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11Application || !x11Application->display()) return;
  auto x11 = std::make_unique<X11>();
  X11& x = *x11;
  // The display Qt shows its windows on, whatever DISPLAY says.
  x.display = XOpenDisplay(DisplayString(x11Application->display()));
  if (!x.display) return;
  const int screen = DefaultScreen(x.display);
  x.root = RootWindow(x.display, screen);
  x.selection =
      XInternAtom(x.display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  x.manager = XInternAtom(x.display, "MANAGER", False);
  x.colours = XInternAtom(x.display, "_NET_SYSTEM_TRAY_COLORS", False);
  // A new host announces itself to the root window's structure listeners.
  XSelectInput(x.display, x.root, StructureNotifyMask);
  x.watch(x.managerWindow());
  x.notifier =
      std::make_unique<QSocketNotifier>(ConnectionNumber(x.display), QSocketNotifier::Read);
  QObject::connect(x.notifier.get(), &QSocketNotifier::activated, &context_,
                   [this] { readEvents(); });
  x11_ = std::move(x11);
  // Replies read so far may have brought events along.
  readEvents();
}

TrayHostWatch::~TrayHostWatch() = default;

std::optional<QColor> TrayHostWatch::foreground() {
  if (!x11_) return std::nullopt;
  X11& x = *x11_;
  const ::Window window = x.managerWindow();
  std::optional<QColor> colour;
  if (window != 0) {
    x.watch(window);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Four colours (foreground, error, warning, success) of three 16-bit components each.
    const int status = XGetWindowProperty(x.display, window, x.colours, 0, 12, False, XA_CARDINAL,
                                          &type, &format, &count, &after, &data);
    if (status == Success && type == XA_CARDINAL && format == 32 && count >= 3 && data) {
      // Xlib hands 32-bit items back as longs.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      auto component = [](unsigned long value) {
        return static_cast<int>(std::min(value, 65535ul));
      };
      colour = QColor::fromRgba64(component(values[0]), component(values[1]), component(values[2]));
    }
    if (data) XFree(data);
  }
  // The replies may have brought events along, which the socket will not announce again.
  readEvents();
  return colour;
}

void TrayHostWatch::readEvents() {
  if (!x11_) return;
  X11& x = *x11_;
  while (XPending(x.display) > 0) {
    XEvent event;
    XNextEvent(x.display, &event);
    std::function<void()>* reaction = nullptr;
    if (event.type == ClientMessage) {
      const XClientMessageEvent& client = event.xclient;
      if (client.window == x.root && client.message_type == x.manager && client.format == 32 &&
          static_cast<Atom>(client.data.l[1]) == x.selection) {
        x.watch(static_cast<::Window>(client.data.l[2]));
        reaction = &callbacks_.hostAppeared;
      }
    } else if (event.type == PropertyNotify) {
      if (event.xproperty.window == x.watched && event.xproperty.atom == x.colours)
        reaction = &callbacks_.coloursChanged;
    } else if (event.type == DestroyNotify) {
      if (event.xdestroywindow.window == x.watched) {
        x.watched = 0;
        // A host that took over at once announces itself with its own message.
        if (x.managerWindow() == 0) reaction = &callbacks_.hostGone;
      }
    }
    // Later, from the event loop: a callback may call back into the watch.
    if (reaction && *reaction) QTimer::singleShot(0, &context_, *reaction);
  }
}

}  // namespace dictello
