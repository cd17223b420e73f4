#pragma once
// The small symbols the views draw beside their texts (a gear for Settings, a keyboard for
// the hotkey hint, two circling arrows for updates, a power sign for Quit, a closed
// padlock, a trash can), painted from lines so that they need no image files. Each fills
// the largest square centred in the box it is given, in one colour; the line weight
// follows the size as a symbol font's regular weight would.
// Thread safety: plain functions on the caller's painter.

#include <QColor>
#include <QRectF>

class QPainter;

namespace dictello::Kit {

enum class Glyph { gear, keyboard, arrowsCirclePath, power, lockFill, trash };

void drawGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& color);

}  // namespace dictello::Kit
