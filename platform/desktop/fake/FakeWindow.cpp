/*
 * The showing calls make the window visible; close runs the will-close handler while the window is
 * still visible, then hides it.
 */
#include "platform/desktop/fake/FakeWindow.hpp"

namespace platform {

void FakeWindow::makeKeyAndOrderFront() {
  ++makeKeyCalls_;
  visible_ = true;
}

void FakeWindow::orderFrontRegardless() {
  ++orderFrontCalls_;
  visible_ = true;
}

void FakeWindow::close() {
  ++closeCalls_;
  if (willClose_) willClose_(*this);
  visible_ = false;
}

}  // namespace platform
