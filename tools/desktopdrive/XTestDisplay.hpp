#pragma once
// The X display the XTest drivers (keyboard, pointer) use, the one named by DISPLAY unless
// given: opened and checked for the XTest extension when made, closed when it goes.
// Throws std::runtime_error when the display cannot be opened or has no XTest.
// Thread safety: one thread at a time.

struct _XDisplay;  // Xlib's Display, whose header's macros clash with other headers

namespace desktopdrive {

class XTestDisplay {
 public:
  // name: an X display name such as ":1"; nullptr for DISPLAY.
  explicit XTestDisplay(const char* name = nullptr);
  ~XTestDisplay();
  XTestDisplay(const XTestDisplay&) = delete;
  XTestDisplay& operator=(const XTestDisplay&) = delete;

  _XDisplay* get() const { return display_; }

 private:
  _XDisplay* display_;
};

}  // namespace desktopdrive
