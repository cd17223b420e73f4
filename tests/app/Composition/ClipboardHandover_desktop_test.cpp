#include "app/Composition/LinuxDesktop.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"
#include "tests/support/TempDir.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace dictello {
namespace {

// A clipboard manager of the test's own, on a connection and thread of its own: it owns
// CLIPBOARD_MANAGER, and when asked to SAVE_TARGETS it fetches the clipboard's text from
// its owner, keeps it and answers that it saved it.
class ClipboardManager {
 public:
  ClipboardManager() {
    display_ = XOpenDisplay(platform::environmentValue("DISPLAY")->c_str());
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    owned_ = XGetSelectionOwner(display_, manager_) == window_;
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  bool owned() const { return owned_; }
  // The text saved at a SAVE_TARGETS request, once one came.
  std::optional<std::string> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  // The next event for which `wanted` holds, within a few seconds.
  template <class Wanted>
  std::optional<XEvent> next(Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (wanted(event)) return event;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    return std::nullopt;
  }

  void serve() {
    const Atom saveTargets = XInternAtom(display_, "SAVE_TARGETS", False);
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom copy = XInternAtom(display_, "MANAGER_COPY", False);
    while (!stop_) {
      auto request = next([&](const XEvent& e) {
        return e.type == SelectionRequest && e.xselectionrequest.selection == manager_ &&
               e.xselectionrequest.target == saveTargets;
      });
      if (!request) continue;
      XConvertSelection(display_, clipboard, utf8, copy, window_, CurrentTime);
      XFlush(display_);
      auto notify = next([&](const XEvent& e) { return e.type == SelectionNotify; });
      std::string text;
      if (notify && notify->xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, copy, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &count, &after, &data);
        if (data) {
          text.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
      }
      {
        std::lock_guard lock(mutex_);
        saved_ = text;
      }
      const auto& r = request->xselectionrequest;
      XEvent answer{};
      answer.xselection.type = SelectionNotify;
      answer.xselection.requestor = r.requestor;
      answer.xselection.selection = r.selection;
      answer.xselection.target = r.target;
      answer.xselection.property = r.property;
      answer.xselection.time = r.time;
      XSendEvent(display_, r.requestor, False, NoEventMask, &answer);
      XFlush(display_);
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = 0;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::string> saved_;  // guarded by mutex_
};

TEST(ClipboardAtExit, TheContentsGoToTheClipboardManagerBeforeTheApplicationGoes) {
  if (!platform::environmentValue("DISPLAY")) {
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  static int argc = 3;
  static char name[] = "clipboard-handover-test";
  static char platformFlag[] = "-platform";
  static char xcb[] = "xcb";
  static char* argv[] = {name, platformFlag, xcb, nullptr};
  // Never destroyed: the check is that the handover came before the application goes.
  static QApplication* application = new QApplication(argc, argv);
  (void)application;

  ClipboardManager manager;
  ASSERT_TRUE(manager.owned());
  auto desktop =
      std::make_unique<LinuxDesktop>(LinuxDesktop::Options{"", home / "config" / "Dictello.conf"});
  desktop->services().pasteboard.setString("the user's words, restored");
  testsupport::runEventsUntil([] { return false; }, 100);
  EXPECT_FALSE(manager.saved());

  desktop.reset();  // the application's teardown
  EXPECT_EQ(manager.saved(), std::optional<std::string>("the user's words, restored"));
}

}  // namespace
}  // namespace dictello
