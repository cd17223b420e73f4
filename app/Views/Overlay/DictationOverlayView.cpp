/*
 * Draws the overlay card and animates it between dictation statuses. Each status with a line owns
 * one Layer whose opacity is an AnimatedValue; statusChanged revives, fades in or marks layers as
 * leaving, and moves the label's opacity. While any layer exists or the label still animates, the
 * ticker calls frame, which drops finished leaving layers, decides whether to keep ticking and
 * repaints. paintEvent draws either the notice alone or every visible line layer plus the status
 * word.
 */
#include "app/Views/Overlay/DictationOverlayView.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Overlay/SoundlineGeometry.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace dictello {

namespace {

// Idle is the only status with no line, so it maps to no layer.
std::optional<DictationOverlayView::LineKind> lineFor(DictationStatus status) {
  switch (status) {
    case DictationStatus::listening:
      return DictationOverlayView::LineKind::soundline;
    case DictationStatus::processing:
    case DictationStatus::finishing:
      return DictationOverlayView::LineKind::processing;
    case DictationStatus::idle:
      break;
  }
  return std::nullopt;
}

// Every animated value is clamped into 0…1 before it is used as an opacity.
double unit(double v) {
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

// For a 200 × 50 card, inset 10, title 16, gap 4 and detail 14: width is 180, top is (50 − 34) / 2
// = 8, so the title covers y 8–24 and the detail y 28–42. Content taller than the card gives a
// negative top, and insets wider than the card give a width of 0.
NoticeRows noticeRows(QSizeF card, double insetX, double titleHeight, double gap,
                      double detailHeight) {
  const double width = std::max(0.0, card.width() - 2 * insetX);
  const double top = (card.height() - (titleHeight + gap + detailHeight)) / 2.0;
  return {QRectF(insetX, top, width, titleHeight),
          QRectF(insetX, top + titleHeight + gap, width, detailHeight)};
}

DictationOverlayView::DictationOverlayView(AppState& appState, const platform::Clock& clock,
                                           platform::MainQueue& mainQueue, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      clock_(clock),
      mainQueue_(mainQueue),
      signals_(appState, mainQueue),
      shownStatus_(appState.dictationStatus()),
      labelText_(QString::fromStdString(label(shownStatus_))),
      labelOpacity_(clock, mainQueue, statusOpacity(shownStatus_)),
      ticker_(mainQueue, [this] { frame(); }) {
  setObjectName(QStringLiteral("overlay.card"));
  setAttribute(Qt::WA_TranslucentBackground, true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  // The starting status is shown without animation: its line starts at full opacity.
  if (auto kind = lineFor(shownStatus_)) {
    layers_.push_back(Layer{*kind, std::make_unique<Kit::AnimatedValue>(clock_, mainQueue_, 1.0)});
  }
  QObject::connect(&signals_, &AppStateSignals::dictationStatusChanged, this,
                   [this] { statusChanged(); });
  updateTicking();
}

DictationOverlayView::~DictationOverlayView() {
  ticker_.stop();
}

QSize DictationOverlayView::sizeHint() const {
  return QSize(int(Theme::overlayWidth), int(Theme::overlayHeight));
}

double DictationOverlayView::labelOpacity() const {
  return unit(labelOpacity_.value());
}

std::vector<DictationOverlayView::LineLayer> DictationOverlayView::lineLayers() const {
  std::vector<LineLayer> out;
  for (const Layer& layer : layers_)
    out.push_back({layer.kind, unit(layer.opacity->value()), layer.leaving});
  return out;
}

double DictationOverlayView::labelHeight() const {
  return QFontMetricsF(Theme::overlayStatusFont()).height();
}

// The column (line area, gap, label) is centred in the card; the line area spans the
// width inside the side insets.
QRectF DictationOverlayView::lineAreaRect() const {
  // With a label height of 16 on a 60-high card, the column is 20 + 6 + 16 = 42, so top is 9, the
  // line area spans y 9–29 and the label starts at 35.
  const double column = kLineAreaHeight + kRowSpacing + labelHeight();
  const double top = (height() - column) / 2.0;
  return QRectF(kInsetX, top, std::max(0.0, width() - 2 * kInsetX), kLineAreaHeight);
}

QRectF DictationOverlayView::labelRect() const {
  const QRectF line = lineAreaRect();
  // Unlike the line area, the label spans the full card width, with no side insets.
  return QRectF(0, line.bottom() + kRowSpacing, width(), labelHeight());
}

NoticeRows DictationOverlayView::noticeRowRects() const {
  return noticeRows(size(), kNoticeInsetX, labelHeight(), kNoticeRowSpacing,
                    QFontMetricsF(Theme::captionFont()).height());
}

void DictationOverlayView::showNotice(const QString& title, const QString& detail) {
  noticeTitle_ = title;
  noticeDetail_ = detail;
  update();
}

void DictationOverlayView::clearNotice() {
  // Nothing to clear means no repaint is requested.
  if (noticeTitle_.isEmpty() && noticeDetail_.isEmpty()) return;
  noticeTitle_.clear();
  noticeDetail_.clear();
  update();
}

void DictationOverlayView::statusChanged() {
  const DictationStatus status = appState_.dictationStatus();
  // A repeated status is ignored, so running fades are not restarted.
  if (status == shownStatus_) return;
  shownStatus_ = status;
  // What the card says now is the new status.
  clearNotice();
  labelText_ = QString::fromStdString(label(status));
  labelOpacity_.animate(statusOpacity(status), Theme::spring);
  const auto incoming = lineFor(status);
  bool present = false;
  // A new layer is only added when no layer of that kind exists, so there is at most one layer per
  // kind and never more than two layers.
  for (Layer& layer : layers_) {
    if (incoming && layer.kind == *incoming) {
      // A line that was fading out comes back from where it is.
      present = true;
      layer.leaving = false;
      layer.opacity->animate(1.0, Theme::spring);
    } else if (!layer.leaving) {
      layer.leaving = true;
      layer.opacity->animate(0.0, Theme::spring);
    }
  }
  if (incoming && !present) {
    // A newly appearing line starts from 0, unlike the constructor's layer, which starts at full
    // opacity.
    auto opacity = std::make_unique<Kit::AnimatedValue>(clock_, mainQueue_, 0.0);
    opacity->animate(1.0, Theme::spring);
    layers_.push_back(Layer{*incoming, std::move(opacity)});
  }
  updateTicking();
  update();
}

void DictationOverlayView::prune() {
  // A leaving layer is kept, and still drawn, until its fade-out has finished.
  std::erase_if(layers_,
                [](const Layer& layer) { return layer.leaving && !layer.opacity->isAnimating(); });
}

void DictationOverlayView::updateTicking() {
  // A layer that is not leaving keeps the ticker running too, because the lines move with lineTime
  // on every frame, not only during fades.
  if (!layers_.empty() || labelOpacity_.isAnimating())
    ticker_.start();
  else
    ticker_.stop();
}

void DictationOverlayView::frame() {
  prune();
  updateTicking();
  update();
}

void DictationOverlayView::mousePressEvent(QMouseEvent* event) {
  // A click on the card does nothing: it neither moves the panel nor reaches below it.
  event->accept();
}

void DictationOverlayView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  const QRectF card(rect());
  QColor fill = Theme::background();
  // At 0.95 alpha the card is slightly translucent wherever the window is transparent.
  fill.setAlphaF(0.95f);
  Kit::fillRoundedRect(painter, card, kCornerRadius, fill, Kit::CornerStyle::continuous);
  Kit::strokeRoundedRectInside(painter, card, kCornerRadius, Theme::surfaceBorder(), kBorderWidth,
                               Kit::CornerStyle::continuous);

  // A notice replaces the lines and the status word entirely; the early return skips them.
  if (!noticeTitle_.isEmpty() || !noticeDetail_.isEmpty()) {
    const NoticeRows rows = noticeRowRects();
    Kit::drawTrackedText(painter, rows.title, Qt::AlignCenter, noticeTitle_,
                         Theme::overlayStatusFont(), kLabelTracking, Theme::white(0.9));
    painter.setFont(Theme::captionFont());
    painter.setPen(Theme::white(0.6));
    painter.drawText(rows.detail, Qt::AlignCenter, noticeDetail_);
    return;
  }

  const QRectF area = lineAreaRect();
  // All layers read the same time, so two crossing lines move in step.
  const double t = lineTime(clock_);
  painter.save();
  painter.translate(area.topLeft());
  for (const Layer& layer : layers_) {
    const double layerOpacity = unit(layer.opacity->value());
    if (layerOpacity <= 0) continue;
    if (layer.kind == LineKind::soundline) {
      const auto points = soundlinePoints(area.width(), area.height(), t);
      // A path needs at least two points; with fewer, this layer draws nothing.
      if (points.size() < 2) continue;
      QPainterPath path;
      path.moveTo(points.front());
      for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
      QPen pen(Theme::white(0.8 * layerOpacity), kLineWidth, Qt::SolidLine, Qt::FlatCap,
               Qt::MiterJoin);
      painter.strokePath(path, pen);
    } else if (const auto segment = processingSegment(area.width(), area.height(), t)) {
      // The segment's own pulse opacity is multiplied by the layer's fade, so both act at once.
      QPen pen(Theme::white(segment->opacity * layerOpacity), kLineWidth, Qt::SolidLine,
               Qt::RoundCap, Qt::MiterJoin);
      painter.setPen(pen);
      painter.drawLine(segment->start, segment->end);
    }
  }
  painter.restore();

  Kit::drawTrackedText(painter, labelRect(), Qt::AlignCenter, labelText_,
                       Theme::overlayStatusFont(), kLabelTracking, Theme::white(labelOpacity()));
}

}  // namespace dictello
