#pragma once
// Drawing helpers the painted views share: rounded rectangles filled or stroked inside
// their edge (so a border never reaches past the shape), and text with extra letter
// spacing (tracking) measured and placed as one line.
// Thread safety: plain functions on the caller's painter; GUI thread for text.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;

namespace dictello::Kit {

// Circular corners are quarter circles; continuous corners ease from the straight edge into
// the bend (the curvature grows smoothly instead of jumping), taking about 1.53 times the
// radius along each edge, as a squircle does.
enum class CornerStyle { circular, continuous };

// A rounded rectangle; the corners are limited so that they fit the shorter side.
QPainterPath roundedRectPath(const QRectF& rect, double radius,
                             CornerStyle style = CornerStyle::circular);
void fillRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                     CornerStyle style = CornerStyle::circular);
// Strokes the outline with the whole line inside rect.
void strokeRoundedRectInside(QPainter& painter, const QRectF& rect, double radius,
                             const QColor& color, double lineWidth,
                             CornerStyle style = CornerStyle::circular);
// A capsule (a rounded rectangle with fully round ends) filled.
void fillCapsule(QPainter& painter, const QRectF& rect, const QColor& fill);

// The font with `tracking` logical pixels added after every character.
QFont trackedFont(QFont font, double tracking);
// The width of one line of text in that font, without the spacing after the last
// character, so the ink centres where it should.
double trackedTextWidth(const QString& text, const QFont& font, double tracking);
// Draws one line of tracked text aligned in rect (horizontal and vertical flags).
void drawTrackedText(QPainter& painter, const QRectF& rect, Qt::Alignment alignment,
                     const QString& text, const QFont& font, double tracking, const QColor& color);

}  // namespace dictello::Kit
