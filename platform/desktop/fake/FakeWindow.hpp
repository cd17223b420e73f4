#pragma once
// A window for tests, listed by FakeApplication: the test sets its identifier, title,
// class and visibility, and reads back what the application did to it.
// Thread safety: test thread only.

#include "platform/desktop/Window.hpp"

#include <cstddef>
#include <functional>

namespace platform {

class FakeWindow final : public Window {
 public:
  FakeWindow(std::string identifier, std::string title, std::string className, bool visible)
      : identifier_(std::move(identifier)),
        title_(std::move(title)),
        className_(std::move(className)),
        visible_(visible) {}

  std::string identifier() const override { return identifier_; }
  std::string title() const override { return title_; }
  std::string className() const override { return className_; }
  bool isVisible() const override { return visible_; }
  void makeKeyAndOrderFront() override;
  void orderFrontRegardless() override;
  void center() override { ++centerCalls_; }
  // Announces the close to the application's handlers, then hides the window.
  void close() override;

  void setVisible(bool visible) { visible_ = visible; }
  void setTitle(std::string title) { title_ = std::move(title); }
  std::size_t makeKeyCalls() const { return makeKeyCalls_; }
  std::size_t orderFrontCalls() const { return orderFrontCalls_; }
  std::size_t centerCalls() const { return centerCalls_; }
  std::size_t closeCalls() const { return closeCalls_; }

  // Set by FakeApplication: runs the will-close handlers.
  void setWillClose(std::function<void(Window&)> willClose) { willClose_ = std::move(willClose); }

 private:
  std::string identifier_;
  std::string title_;
  std::string className_;
  bool visible_;
  std::function<void(Window&)> willClose_;
  std::size_t makeKeyCalls_ = 0;
  std::size_t orderFrontCalls_ = 0;
  std::size_t centerCalls_ = 0;
  std::size_t closeCalls_ = 0;
};

}  // namespace platform
