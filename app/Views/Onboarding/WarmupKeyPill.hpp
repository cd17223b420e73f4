#pragma once
// The pill on the warm-up's try-it panel that names the hold-to-talk key and starts or
// stops its recording; its look springs between resting and recording.
// The desktop's clock and main queue are not owned and must outlive the pill.
// Thread safety: main thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QString>
#include <QWidget>

#include <functional>

namespace dictello {

class WarmupKeyPill final : public QWidget {
 public:
  // onTap runs on every left click on the pill.
  WarmupKeyPill(const platform::DesktopServices& desktop, std::function<void()> onTap,
                QWidget* parent);

  // Shows text, springing to the recording look or back when recording changes.
  void show(const QString& text, bool recording);
  const QString& text() const { return text_; }

  QSize sizeHint() const override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void frame();

  QString text_;
  Kit::AnimatedValue recording_;
  Kit::FrameTicker ticker_;
  std::function<void()> onTap_;
};

}  // namespace dictello
