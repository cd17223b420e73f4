#pragma once
// A top-level Qt widget seen as an application window: its object name is the window's
// identifier, its window title the title, its class name the class. Observes the widget
// (QPointer): once the widget is gone, reads give "" and false and actions do nothing.
// Thread safety: main thread only.

#include "platform/desktop/Window.hpp"

#include <QPointer>
#include <QWidget>

namespace platform {

class QtWindow final : public Window {
 public:
  explicit QtWindow(QWidget* widget) : widget_(widget) {}

  std::string identifier() const override;
  std::string title() const override;
  std::string className() const override;
  bool isVisible() const override;
  void makeKeyAndOrderFront() override;
  void orderFrontRegardless() override;
  void center() override;
  void close() override;

  QWidget* widget() const { return widget_; }

 private:
  QPointer<QWidget> widget_;
};

}  // namespace platform
