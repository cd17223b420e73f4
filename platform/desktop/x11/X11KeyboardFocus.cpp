#include "platform/desktop/x11/X11KeyboardFocus.hpp"

#include "platform/desktop/x11/X11KeyboardGrab.hpp"
#include "platform/desktop/x11/X11Session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Xlib's error handler is one for the process. Errors on our own connections are noted
// for the call that caused them; every other connection keeps the handler it had.
std::mutex trapMutex;
std::map<Display*, bool>* trappedDisplays = nullptr;  // guarded by trapMutex
XErrorHandler previousHandler = nullptr;              // guarded by trapMutex

int noteError(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(trapMutex);
    auto found = trappedDisplays->find(display);
    if (found != trappedDisplays->end()) {
      found->second = true;
      return 0;
    }
    previous = previousHandler;
  }
  return previous ? previous(display, event) : 0;
}

void trapErrorsOf(Display* display) {
  std::lock_guard lock(trapMutex);
  if (!trappedDisplays) {
    trappedDisplays = new std::map<Display*, bool>();
    previousHandler = XSetErrorHandler(noteError);
  }
  (*trappedDisplays)[display] = false;
}

void untrap(Display* display) {
  std::lock_guard lock(trapMutex);
  if (trappedDisplays) trappedDisplays->erase(display);
}

// Whether a request since the last call failed.
bool takeError(Display* display) {
  XSync(display, False);
  std::lock_guard lock(trapMutex);
  auto found = trappedDisplays->find(display);
  if (found == trappedDisplays->end()) return true;
  const bool failed = found->second;
  found->second = false;
  return failed;
}

}  // namespace

struct X11KeyboardFocus::Connection {
  Display* display = nullptr;
  Atom wmState = 0;
  Atom netActiveWindow = 0;
  Atom netSupported = 0;
  Atom netSupportingWmCheck = 0;
  Atom netWmState = 0;
  Atom netWmStateHidden = 0;
  Atom netWmDesktop = 0;
  Atom netCurrentDesktop = 0;
  // The server's resource-id mask, the same for every client (0 when unknown).
  XID idMask = 0;

  ~Connection() {
    if (!display) return;
    XCloseDisplay(display);
    untrap(display);
  }

  bool hasProperty(::Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType,
                                          &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return status == Success && type != None;
  }

  // The 32-bit items of a property, empty when it is not set.
  std::vector<unsigned long> cardinals(::Window window, Atom property, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      // Xlib hands 32-bit items over as longs.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
  }

  // Why an application's window that exists is not viewable. Some managers mark the
  // windows of the desktops the user is not on as minimised too: the desktop comes first.
  FocusRequest whyNotShown(::Window window) {
    constexpr unsigned long kAllDesktops = 0xFFFFFFFF;
    const auto desktop = cardinals(window, netWmDesktop, XA_CARDINAL);
    const auto current = cardinals(DefaultRootWindow(display), netCurrentDesktop, XA_CARDINAL);
    if (!desktop.empty() && !current.empty() && desktop[0] != kAllDesktops &&
        desktop[0] != current[0]) {
      return FocusRequest::windowOnAnotherDesktop;
    }
    constexpr unsigned long kIconicState = 3;
    const auto state = cardinals(window, wmState, wmState);
    if (!state.empty() && state[0] == kIconicState) return FocusRequest::windowMinimised;
    for (unsigned long atom : cardinals(window, netWmState, XA_ATOM)) {
      if (atom == netWmStateHidden) return FocusRequest::windowMinimised;
    }
    return FocusRequest::windowNotShown;
  }

  // The window of the application that `window` belongs to.
  ::Window applicationWindowOf(::Window window) {
    const ::Window root = DefaultRootWindow(display);
    ::Window current = window;
    while (current != root) {
      if (hasProperty(current, wmState)) return current;
      ::Window rootReturn = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, current, &rootReturn, &parent, &children, &count)) return None;
      if (children) XFree(children);
      if (parent == root) return current;
      current = parent;
    }
    return None;
  }

  // The window a running window manager names as its own (_NET_SUPPORTING_WM_CHECK), or
  // None when none runs.
  ::Window managerCheckWindow() {
    const ::Window root = DefaultRootWindow(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, netSupportingWmCheck, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) != Success ||
        !data || count != 1) {
      if (data) XFree(data);
      return None;
    }
    const ::Window check = *reinterpret_cast<::Window*>(data);
    XFree(data);
    // A manager that ended leaves its property behind, naming a window that is gone.
    XWindowAttributes attributes{};
    const bool running = XGetWindowAttributes(display, check, &attributes) && !takeError(display);
    return running ? check : None;
  }

  // Whether `window`, a top-level window without WM_STATE, is one the running window
  // manager made itself (such as the window it gives the focus to on a desktop with no
  // window): the ids of one X client share their base, the bits outside the server's id
  // mask.
  bool managersOwn(::Window window) {
    if (hasProperty(window, wmState)) return false;
    const ::Window check = managerCheckWindow();
    return check != None && idMask != 0 && (window & ~idMask) == (check & ~idMask);
  }

  // Whether a window manager that takes _NET_ACTIVE_WINDOW runs now.
  bool managerActivates() {
    if (managerCheckWindow() == None) return false;
    const ::Window root = DefaultRootWindow(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, netSupported, 0, 4096, False, XA_ATOM, &type, &format,
                           &count, &after, &data) != Success ||
        !data) {
      return false;
    }
    bool supported = false;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !supported; ++i) supported = atoms[i] == netActiveWindow;
    XFree(data);
    return supported;
  }
};

X11KeyboardFocus::X11KeyboardFocus(OwnWindows own) : own_(std::move(own)) {}

X11KeyboardFocus::~X11KeyboardFocus() = default;

X11KeyboardFocus::Connection* X11KeyboardFocus::connection() {
  if (connection_) return connection_->display ? connection_.get() : nullptr;
  connection_ = std::make_unique<Connection>();
  Display* display = X11Session::open();
  if (!display) return nullptr;
  trapErrorsOf(display);
  connection_->display = display;
  connection_->wmState = XInternAtom(display, "WM_STATE", False);
  connection_->netActiveWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  connection_->netSupported = XInternAtom(display, "_NET_SUPPORTED", False);
  connection_->netSupportingWmCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  connection_->netWmState = XInternAtom(display, "_NET_WM_STATE", False);
  connection_->netWmStateHidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  connection_->netWmDesktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  connection_->netCurrentDesktop = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
  // Xlib keeps the connection's setup to itself: the mask comes from a setup of its own.
  if (xcb_connection_t* xcb = xcb_connect(DisplayString(display), nullptr)) {
    if (!xcb_connection_has_error(xcb)) connection_->idMask = xcb_get_setup(xcb)->resource_id_mask;
    xcb_disconnect(xcb);
  }
  return connection_.get();
}

FocusWindow X11KeyboardFocus::focusedWindow() {
  Connection* c = connection();
  if (!c) return kNoWindow;
  Display* display = c->display;
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const ::Window root = DefaultRootWindow(display);
  if (focus == PointerRoot) {
    // Typing follows the pointer.
    ::Window rootReturn = 0, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask)) {
      return kNoWindow;
    }
    focus = child;
  }
  if (focus == None || focus == root) return kNoWindow;
  const ::Window window = c->applicationWindowOf(focus);
  if (takeError(display) || window == None) return kNoWindow;
  // Focused there, no application's window has the focus (the user went to a virtual
  // desktop without one, say).
  const bool managers = c->managersOwn(window);
  if (takeError(display) || managers) return kNoWindow;
  return window;
}

bool X11KeyboardFocus::isOwnWindow(FocusWindow window) {
  return window != kNoWindow && own_.isOwnWindow && own_.isOwnWindow(window);
}

bool X11KeyboardFocus::ownMenuHoldsKeyboard() {
  return own_.menuOpen && own_.menuOpen();
}

bool X11KeyboardFocus::keyboardHeldElsewhere() {
  // A tray host draws our tray menu in its own process, and may not say so.
  Connection* c = connection();
  return c && X11KeyboardGrab::heldByAnotherClient(c->display);
}

FocusRequest X11KeyboardFocus::requestFocus(FocusWindow window) {
  Connection* c = connection();
  if (!c || window == kNoWindow) return FocusRequest::windowGone;
  Display* display = c->display;
  const auto target = static_cast<::Window>(window);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, target, &attributes) || takeError(display)) {
    return FocusRequest::windowGone;
  }
  // Activating a window off the screen would undo what the user did (or switch the
  // desktop under them): it is not asked for.
  if (attributes.map_state != IsViewable) {
    const FocusRequest why = c->whyNotShown(target);
    // Gone between the two questions.
    return takeError(display) ? FocusRequest::windowGone : why;
  }
  if (c->managerActivates()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = c->netActiveWindow;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked by a pager: the user's own choice
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = None;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // Without a manager the focus is set here, and stays the target's until someone sets it
    // again. When it went with the pointer (PointerRoot), it goes with the pointer again
    // once the target goes; otherwise it reverts as the session's did.
    ::Window focus = None;
    int revert = RevertToParent;
    XGetInputFocus(display, &focus, &revert);
    XSetInputFocus(display, target, focus == PointerRoot ? RevertToPointerRoot : revert,
                   CurrentTime);
  }
  return takeError(display) ? FocusRequest::windowGone : FocusRequest::made;
}

}  // namespace platform
