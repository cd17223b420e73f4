#pragma once
// The overlay card: a dark rounded card with a live line above the status word. While
// listening the line is the travelling wave, while processing (or finishing before a quit)
// the pulsing stroke, while idle there is none. Every status change springs with the
// theme's spring: a line that comes fades in, one that goes fades out (so the two cross on
// listening → processing), and the word's opacity moves to the new status's. The card
// reads the status through AppStateSignals and redraws on a frame ticker only while a
// line or a fade is on it. A notice (a title over a line of detail) takes the place of the
// line and the status word until it is cleared or the status changes.
// The state, clock and main queue are not owned and must outlive the view.
// Thread safety: GUI thread only.

#include "app/Models/DictationStatus.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

namespace dictello {

// Where a notice's two rows go on a card of `card`'s size: the title above the detail, a
// gap between them, the pair centred vertically, each row the card's width inside `insetX`.
struct NoticeRows {
  QRectF title;
  QRectF detail;
};
NoticeRows noticeRows(QSizeF card, double insetX, double titleHeight, double gap,
                      double detailHeight);

class DictationOverlayView : public QWidget {
 public:
  enum class LineKind { soundline, processing };
  struct LineLayer {
    LineKind kind;
    double opacity;
    bool leaving;
  };

  static constexpr double kCornerRadius = 10;
  static constexpr double kBorderWidth = 0.5;
  static constexpr double kInsetX = 20;
  static constexpr double kLineAreaHeight = 20;
  static constexpr double kRowSpacing = 6;
  static constexpr double kLabelTracking = 1.5;
  static constexpr double kLineWidth = 1.5;
  static constexpr double kNoticeInsetX = 10;
  static constexpr double kNoticeRowSpacing = 4;

  DictationOverlayView(AppState& appState, const platform::Clock& clock,
                       platform::MainQueue& mainQueue, QWidget* parent = nullptr);
  ~DictationOverlayView() override;

  // What the card shows now (for tests and for a person debugging).
  QString labelText() const { return labelText_; }
  double labelOpacity() const;
  std::vector<LineLayer> lineLayers() const;
  QRectF lineAreaRect() const;
  QRectF labelRect() const;
  bool isTicking() const { return ticker_.isRunning(); }
  void showNotice(const QString& title, const QString& detail);
  void clearNotice();
  // Empty while no notice is shown.
  QString noticeTitle() const { return noticeTitle_; }
  QString noticeDetail() const { return noticeDetail_; }
  NoticeRows noticeRowRects() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct Layer {
    LineKind kind;
    std::unique_ptr<Kit::AnimatedValue> opacity;
    bool leaving = false;
  };
  void statusChanged();
  void frame();
  void prune();
  void updateTicking();
  double labelHeight() const;

  AppState& appState_;
  const platform::Clock& clock_;
  platform::MainQueue& mainQueue_;
  AppStateSignals signals_;
  DictationStatus shownStatus_;
  QString labelText_;
  QString noticeTitle_;
  QString noticeDetail_;
  Kit::AnimatedValue labelOpacity_;
  std::vector<Layer> layers_;
  Kit::FrameTicker ticker_;
};

}  // namespace dictello
