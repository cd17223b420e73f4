#pragma once
// A switch-style toggle drawn by the application: a capsule track, white when on and
// faint when off, with a round knob at the end that stands for the state. Checkable; a
// click flips it and emits toggled().
// Thread safety: GUI thread only.

#include <QAbstractButton>

namespace dictello::Kit {

class ToggleSwitch : public QAbstractButton {
 public:
  static constexpr int kWidth = 38;
  static constexpr int kHeight = 22;

  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(kWidth, kHeight); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace dictello::Kit
