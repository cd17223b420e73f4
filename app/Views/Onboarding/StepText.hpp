#pragma once
// A block of centred text lines, as the onboarding steps set their titles and messages:
// one font and colour, lines broken where the text has line breaks, extra space between
// lines, optional letter tracking, and a width bound (a longer line wraps at spaces).
// Thread safety: GUI thread only.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace dictello {

class StepText : public QWidget {
 public:
  struct Style {
    QFont font;
    QColor color;
    double extraLineSpacing = 0;
    double maxWidth = 0;  // 0: unbounded
    double tracking = 0;
  };

  StepText(const QString& text, Style style, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The lines as drawn: the text's own lines, each one wider than the bound wrapped at
  // spaces.
  QStringList lines() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double lineWidth(const QString& line) const;

  QString text_;
  Style style_;
  QFont font_;
};

}  // namespace dictello
