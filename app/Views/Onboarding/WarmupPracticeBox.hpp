#pragma once
// The practice box of the warm-up's try-it panel: a rounded surface, the placeholder while
// it is empty, and a transparent editor over both, where try-it dictations land.
// Thread safety: main thread only.

#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace dictello {

class WarmupPracticeBox final : public QWidget {
 public:
  explicit WarmupPracticeBox(QWidget* parent);

  QPlainTextEdit* editor() const { return editor_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* placeholder_;
  QPlainTextEdit* editor_;
};

}  // namespace dictello
