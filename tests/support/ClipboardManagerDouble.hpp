#pragma once
// A clipboard manager of the test's own, on a display connection and thread of its own: it
// owns CLIPBOARD_MANAGER and counts the requests to save the clipboard (SAVE_TARGETS). One
// that saves fetches the clipboard's text from its owner at each request, keeps it and answers
// that it saved it; a stopped one (SIGSTOP'd, as the X server sees it) answers nothing.
// Header only; include it after Qt's headers, since Xlib's macros (None, Bool, True...)
// clash with them. Thread safety: its accessors may be called from any thread.

#include "platform/base/Environment.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace testsupport {

class ClipboardManagerDouble {
 public:
  enum class Answers { saving, nothing };

  explicit ClipboardManagerDouble(Answers answers) : answers_(answers) {
    display_ = XOpenDisplay(platform::environmentValue("DISPLAY").value_or("").c_str());
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    saveTargets_ = XInternAtom(display_, "SAVE_TARGETS", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    owned_ = XGetSelectionOwner(display_, manager_) == window_;
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManagerDouble() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  ClipboardManagerDouble(const ClipboardManagerDouble&) = delete;
  ClipboardManagerDouble& operator=(const ClipboardManagerDouble&) = delete;

  bool owned() const { return owned_; }
  int saveRequests() const { return saveRequests_; }
  // The text saved at the last request, once one came (a manager that saves).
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
    while (!stop_) {
      auto request = next([&](const XEvent& e) {
        return e.type == SelectionRequest && e.xselectionrequest.selection == manager_ &&
               e.xselectionrequest.target == saveTargets_;
      });
      if (!request) continue;
      ++saveRequests_;
      if (answers_ == Answers::saving) save(request->xselectionrequest);
    }
  }

  void save(const XSelectionRequestEvent& request) {
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom copy = XInternAtom(display_, "MANAGER_COPY", False);
    XConvertSelection(display_, clipboard, utf8, copy, window_, CurrentTime);
    XFlush(display_);
    auto notify = next([&](const XEvent& e) { return e.type == SelectionNotify; });
    std::string text;
    if (notify && notify->xselection.property != None) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(display_, window_, copy, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      if (data) {
        text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    {
      std::lock_guard lock(mutex_);
      saved_ = text;
    }
    XEvent answer{};
    answer.xselection.type = SelectionNotify;
    answer.xselection.requestor = request.requestor;
    answer.xselection.selection = request.selection;
    answer.xselection.target = request.target;
    answer.xselection.property = request.property;
    answer.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &answer);
    XFlush(display_);
  }

  const Answers answers_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = 0;
  Atom saveTargets_ = 0;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> saveRequests_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::string> saved_;  // guarded by mutex_
};

}  // namespace testsupport
