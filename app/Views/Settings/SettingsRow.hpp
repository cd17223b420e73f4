#pragma once
// The pieces the settings panes are built from: the labelled row (label at the leading
// edge, control at the trailing edge), plain texts in the panes' fonts and opacities, the
// divider, and the "Restart to apply" row of the General and Hotkey panes.
// Thread safety: GUI thread only.

#include "app/Views/Kit/Glyphs.hpp"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <functional>

class QVBoxLayout;
class QWidget;

namespace dictello {

// A row: label (14, regular, white 0.7), flexible space, content. The row takes content.
QWidget* settingsRow(const QString& label, QWidget* content, QWidget* parent = nullptr);

// The layout of a pane: a column with 32 of inset on every side, spacing between rows.
QVBoxLayout* paneLayout(QWidget* pane, int spacing = 24);

// A text label in font and colour; wraps when wrap is set, with lineSpacing extra pixels
// between its lines.
QLabel* makeText(const QString& text, const QFont& font, const QColor& color,
                 QWidget* parent = nullptr, bool wrap = false, double lineSpacing = 0);

// One of the kit's symbols, size x size, in colour.
QWidget* makeGlyph(Kit::Glyph glyph, int size, const QColor& color, QWidget* parent = nullptr);

// A one-pixel horizontal line in the window's border grey.
QWidget* makeDivider(QWidget* parent = nullptr);

// A row with "Restart to apply" at its trailing edge; the button's object name is
// "restartButton".
QWidget* restartRow(std::function<void()> onRestart, QWidget* parent = nullptr);

}  // namespace dictello
