/*
 * Builds a fixed 80-high box that paints its own rounded surface, with a placeholder label and a
 * plain-text editor as children. The editor's frame, palette, style sheet and auto-fill are all
 * set so its background stays transparent and the surface and placeholder show through. A
 * textChanged hook hides the placeholder whenever the editor holds text.
 */
#include "app/Views/Onboarding/WarmupPracticeBox.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Onboarding/WarmupFont.hpp"

#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>

namespace dictello {

WarmupPracticeBox::WarmupPracticeBox(QWidget* parent) : QWidget(parent) {
  setFixedHeight(80);
  placeholder_ = new QLabel(QStringLiteral("Your dictation will appear here..."), this);
  placeholder_->setObjectName(QStringLiteral("practicePlaceholder"));
  placeholder_->setFont(warmupFont(12, QFont::Normal));
  QPalette placeholderPalette = placeholder_->palette();
  placeholderPalette.setColor(QPalette::WindowText, Theme::white(0.15));
  placeholder_->setPalette(placeholderPalette);
  placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);

  // Created after the label, the editor stacks above it, so the label is seen only through the
  // editor's transparent background while the editor is empty.
  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(QStringLiteral("practiceBox"));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setFont(warmupFont(12, QFont::Normal));
  editor_->viewport()->setAutoFillBackground(false);
  editor_->setAutoFillBackground(false);
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  QPalette editorPalette = editor_->palette();
  editorPalette.setColor(QPalette::Text, Theme::white(0.8));
  editorPalette.setColor(QPalette::Base, Qt::transparent);
  editor_->setPalette(editorPalette);
  editor_->document()->setDocumentMargin(0);
  connect(editor_, &QPlainTextEdit::textChanged, this,
          [this] { placeholder_->setVisible(editor_->toPlainText().isEmpty()); });
}

void WarmupPracticeBox::resizeEvent(QResizeEvent*) {
  // The children have no layout, so their geometry is set here on every resize, each inset from
  // the painted edge.
  placeholder_->setGeometry(rect().adjusted(10, 10, -10, -10));
  placeholder_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  editor_->setGeometry(rect().adjusted(6, 6, -6, -6));
}

void WarmupPracticeBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  Kit::fillRoundedRect(painter, QRectF(rect()), 8, Theme::surface());
  Kit::strokeRoundedRectInside(painter, QRectF(rect()), 8, Theme::white(0.06), 0.5);
}

}  // namespace dictello
