#pragma once
// A button drawn entirely by the application, with no platform bezel: a row of an
// optional leading widget (a spinner), an optional glyph and a text, on an optional
// rounded surface that is filled, outlined inside its edge, or shown only while the
// pointer is over the button. The whole button takes the click. Its look is one value
// (Look) so each view states its sizes and colours in one place.
// Thread safety: GUI thread only.

#include "app/Views/Kit/Glyphs.hpp"
#include "app/Views/Kit/Painting.hpp"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPointer>

#include <optional>

namespace dictello::Kit {

class PlainButton : public QAbstractButton {
 public:
  enum class Style {
    plain,     // no surface (hoverFill still applies when valid)
    filled,    // surface filled with `fill`
    outlined,  // surface outlined with `stroke`, `strokeWidth` wide, inside its edge
  };

  struct Look {
    Style style = Style::plain;
    QFont font;
    QColor textColor;
    Qt::Alignment contentAlignment = Qt::AlignCenter;
    QColor fill;    // filled
    QColor stroke;  // outlined
    double strokeWidth = 1.0;
    QColor hoverFill;  // drawn while hovered when valid
    double cornerRadius = 8;
    CornerStyle cornerStyle = CornerStyle::circular;
    double fixedWidth = 0;  // 0: as wide as the content (or the layout gives)
    double paddingX = 0;    // between the surface and the content
    double paddingY = 10;
    double marginX = 0;  // between the button's edge and the surface
    double marginY = 0;
    std::optional<Glyph> glyph;
    double glyphSize = 11;
    double glyphFrameWidth = 14;
    QColor glyphColor;
    double spacing = 8;  // between glyph/leading widget and the text
  };

  PlainButton(const QString& text, Look look, QWidget* parent = nullptr);

  const Look& look() const { return look_; }
  void setLook(Look look);
  // A widget shown before the glyph and the text (a spinner), or none; the button takes
  // ownership and passes clicks on it through to itself.
  void setLeadingWidget(QWidget* widget);
  QWidget* leadingWidget() const { return leading_; }
  bool isHovered() const { return hovered_; }
  // The rectangle the surface is drawn in.
  QRectF surfaceRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  double contentWidth() const;
  double textWidth() const;
  void placeLeading();

  Look look_;
  QPointer<QWidget> leading_;
  bool hovered_ = false;
};

}  // namespace dictello::Kit
