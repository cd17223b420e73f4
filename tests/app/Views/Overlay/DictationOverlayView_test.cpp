/*
 * Drives the dictation overlay card with a virtual clock and a manual main queue. A status change
 * goes into AppState and reaches the card only when the queue runs. Advancing the queue moves the
 * clock that drives the card's line layers, label opacity and ticker. Layout checks compare the
 * card's reported rectangles with fixed sizes, and render checks read pixels at double resolution
 * against those rectangles. The free noticeRows function is checked directly with traced sizes
 * before a notice is shown on the card.
 */
#include "app/Views/Overlay/DictationOverlayView.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"

#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace dictello {
namespace {

using Kind = DictationOverlayView::LineKind;
constexpr double kPi = std::numbers::pi;

// setStatus drains the queue, so the card has applied the new status before the test asserts. The
// members are declared in the order they depend on each other: clock, queue, defaults, state,
// card.
struct OverlayCardTest : testing::Test {
  void SetUp() override { card.resize(int(Theme::overlayWidth), int(Theme::overlayHeight)); }
  void setStatus(DictationStatus status) {
    state.setDictationStatus(status);
    queue.runUntilIdle();
  }
  QApplication& app = viewtest::application();
  // The lines' time equals the clock's uptime.
  platform::VirtualClock clock{978307200.0};
  platform::ManualMainQueue queue{clock};
  platform::InMemoryUserDefaults defaults;
  AppState state{defaults};
  DictationOverlayView card{state, clock, queue};
};

// Matches the card's near-black fill, which has alpha 240 to 244 and a low red value, allowing for
// small blending differences.
bool isFill(const QColor& c) {
  return c.alpha() >= 240 && c.alpha() <= 244 && c.red() <= 12;
}

TEST_F(OverlayCardTest, IdleShowsReadyWithAnEmptyLineArea) {
  EXPECT_EQ(card.labelText(), "READY");
  EXPECT_DOUBLE_EQ(card.labelOpacity(), 0.3);
  EXPECT_TRUE(card.lineLayers().empty());
  EXPECT_FALSE(card.isTicking());
  const QRectF area = card.lineAreaRect();
  // The line area is 140 by 20 points, starting 20 points from the card's left edge.
  EXPECT_EQ(area.size(), QSizeF(140, 20));
  EXPECT_EQ(area.left(), 20);
  // The column (line, 6-point gap, label) is centred in the card.
  const QRectF label = card.labelRect();
  EXPECT_DOUBLE_EQ(label.top() - area.bottom(), 6);
  // The card is 60 points tall, so the gap above the line area equals the gap below the label.
  EXPECT_NEAR(area.top(), 60 - label.bottom(), 1e-9);
  const QImage image = viewtest::render(card);
  viewtest::savePng(image, "overlay-idle");
  // An idle card with no lines leaves nothing queued.
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(OverlayCardTest, ListeningToProcessingCrossFadesTheLines) {
  setStatus(DictationStatus::listening);
  EXPECT_EQ(card.labelText(), "LISTENING");
  queue.advance(1.0);
  ASSERT_EQ(card.lineLayers().size(), 1u);
  EXPECT_EQ(card.lineLayers()[0].kind, Kind::soundline);
  EXPECT_DOUBLE_EQ(card.lineLayers()[0].opacity, 1.0);
  EXPECT_NEAR(card.labelOpacity(), 0.9, 1e-3);

  setStatus(DictationStatus::processing);
  EXPECT_EQ(card.labelText(), "PROCESSING");
  // After 0.1 seconds the leaving soundline's opacity is about 0.491 and the new processing line's
  // about 0.509, together about 1. The label moves from 0.9 toward 0.5 by 0.4 times the new line's
  // share.
  queue.advance(0.1);
  auto layers = card.lineLayers();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].kind, Kind::soundline);
  EXPECT_TRUE(layers[0].leaving);
  EXPECT_NEAR(layers[0].opacity, 0.491, 2e-3);
  EXPECT_EQ(layers[1].kind, Kind::processing);
  EXPECT_NEAR(layers[1].opacity, 0.509, 2e-3);
  EXPECT_NEAR(card.labelOpacity(), 0.9 - 0.4 * 0.509, 2e-3);
  viewtest::savePng(viewtest::render(card), "overlay-crossfade");

  // By 0.7 seconds after the switch, the leaving line is gone and the label has settled at 0.5.
  queue.advance(0.6);
  layers = card.lineLayers();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].kind, Kind::processing);
  EXPECT_NEAR(card.labelOpacity(), 0.5, 1e-3);
}

TEST_F(OverlayCardTest, ALineThatComesBackWhileLeavingIsReused) {
  setStatus(DictationStatus::listening);
  queue.advance(1.0);
  setStatus(DictationStatus::idle);
  // Going back to listening 0.05 seconds into the fade turns the leaving soundline round, instead
  // of adding a second one.
  queue.advance(0.05);
  setStatus(DictationStatus::listening);
  auto layers = card.lineLayers();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_FALSE(layers[0].leaving);
  queue.advance(1.0);
  EXPECT_DOUBLE_EQ(card.lineLayers()[0].opacity, 1.0);
}

// The ticker runs for as long as any line is live or fading. After 0.8 seconds of idle, nothing is
// drawn or queued and the label is back to READY.
TEST_F(OverlayCardTest, TheTickerStopsOnceIdleAndFadedOut) {
  setStatus(DictationStatus::listening);
  EXPECT_TRUE(card.isTicking());
  queue.advance(5.0);
  EXPECT_TRUE(card.isTicking());  // a live line redraws for as long as it is there
  setStatus(DictationStatus::idle);
  queue.advance(0.3);
  EXPECT_TRUE(card.isTicking());
  queue.advance(0.5);
  EXPECT_TRUE(card.lineLayers().empty());
  EXPECT_FALSE(card.isTicking());
  EXPECT_EQ(queue.pendingCount(), 0u);
  EXPECT_EQ(card.labelText(), "READY");
}

TEST_F(OverlayCardTest, ListeningRenderKeepsTheWaveInItsBand) {
  setStatus(DictationStatus::listening);
  queue.advance(1.0);
  const QImage image = viewtest::render(card);
  viewtest::savePng(image, "overlay-listening");
  // The image is twice the card's 180 by 60 points. The loop scans device pixels and converts each
  // row to points as (py + 0.5) / 2.
  ASSERT_EQ(image.size(), QSize(360, 120));
  // Transparent corners, the card's fill inside.
  for (auto [x, y] : {std::pair{0.5, 0.5}, {179.5, 0.5}, {0.5, 59.5}, {179.5, 59.5}})
    EXPECT_EQ(viewtest::pixelAt(image, x, y).alpha(), 0) << x << "," << y;
  EXPECT_TRUE(isFill(viewtest::pixelAt(image, 10, 30)));
  EXPECT_TRUE(isFill(viewtest::pixelAt(image, 90, 2)));
  // Nothing lit above or below the band 8 points (plus half the line) round the middle.
  const QRectF area = card.lineAreaRect();
  const double mid = area.center().y();
  int lit = 0;
  for (int py = 4; py < int(card.labelRect().top() * 2); ++py) {
    const double y = (py + 0.5) / 2;
    for (int px = int(area.left() * 2); px < int(area.right() * 2); ++px) {
      const QColor c = image.pixelColor(px, py);
      // Outside the middle ±9.25 points only fill is allowed; inside it, pixels with red above 60
      // count as lit wave.
      if (std::fabs(y - mid) > 8.75 + 0.5)
        EXPECT_TRUE(isFill(c)) << px << "," << py;
      else
        lit += c.red() > 60;
    }
  }
  EXPECT_GT(lit, 200);
}

// A quit that waits for the dictation keeps the processing line and says why, in words
// that fit the card clear of its rounded corners.
TEST_F(OverlayCardTest, FinishingBeforeQuitKeepsTheProcessingLineUnderItsOwnWord) {
  setStatus(DictationStatus::processing);
  queue.advance(1.0);
  setStatus(DictationStatus::finishing);
  queue.advance(1.0);
  EXPECT_EQ(card.labelText(), "FINISHING BEFORE QUIT");
  const auto layers = card.lineLayers();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].kind, Kind::processing);
  EXPECT_FALSE(layers[0].leaving);
  EXPECT_NEAR(card.labelOpacity(), 0.5, 1e-3);
  // The finishing label's tracked width must fit the card's width less both corner radii.
  EXPECT_LE(Kit::trackedTextWidth(card.labelText(), Theme::overlayStatusFont(),
                                  DictationOverlayView::kLabelTracking),
            Theme::overlayWidth - 2 * DictationOverlayView::kCornerRadius);
  viewtest::savePng(viewtest::render(card), "overlay-finishing");
}

TEST_F(OverlayCardTest, ProcessingRenderAtThePulsesLowPoint) {
  setStatus(DictationStatus::processing);
  // sin(3t) = -1 at t = π/2 + 2π.
  queue.advanceTo(kPi / 2 + 2 * kPi);
  ASSERT_NEAR(std::sin(3 * clock.uptime()), -1.0, 1e-9);
  const QImage image = viewtest::render(card);
  viewtest::savePng(image, "overlay-processing");
  const QRectF area = card.lineAreaRect();
  // Scans the device-pixel row through the middle of the line area, taking the first and last
  // pixels brighter than the fill.
  const int row = int(area.center().y() * 2);
  int first = -1, last = -1;
  for (int px = 4; px < image.width() - 4; ++px) {
    if (image.pixelColor(px, row).red() > 14) {
      if (first < 0) first = px;
      last = px;
    }
  }
  ASSERT_GE(first, 0);
  // 21 points of segment plus the round caps, 0.75 points each side.
  EXPECT_NEAR((last - first + 1) / 2.0, 22.5, 1.0);
  // The span's midpoint, converted to points, is 90, half the card's 180-point width.
  EXPECT_NEAR((first + last + 1) / 4.0, 90.0, 0.5);
}

// A notice takes the place of the line and the status word: two centred rows that fit
// inside the card, drawn where they are laid out and nowhere else; a new status ends it.
TEST_F(OverlayCardTest, ANoticeTakesThePlaceOfTheLineAndTheStatus) {
  struct Case {
    const char* name;
    QSizeF card;
    double titleHeight, gap, detailHeight;
    QRectF title, detail;
  } cases[] = {
      {"the card", {180, 60}, 12, 4, 12, {10, 16, 160, 12}, {10, 32, 160, 12}},
      {"a taller detail", {180, 60}, 12, 4, 20, {10, 12, 160, 12}, {10, 28, 160, 20}},
      {"narrower than the insets", {16, 60}, 12, 4, 12, {10, 16, 0, 12}, {10, 32, 0, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NoticeRows rows = noticeRows(c.card, 10, c.titleHeight, c.gap, c.detailHeight);
    EXPECT_EQ(rows.title, c.title);
    EXPECT_EQ(rows.detail, c.detail);
  }

  setStatus(DictationStatus::processing);
  queue.advance(1.0);
  // The notice is shown over a live processing line, so the render below shows that the line is
  // not drawn.
  card.showNotice("NOT PASTED", "The text is on the clipboard");
  EXPECT_EQ(card.noticeTitle(), "NOT PASTED");
  const NoticeRows rows = card.noticeRowRects();
  EXPECT_TRUE(QRectF(card.rect()).contains(rows.title.united(rows.detail)));
  EXPECT_LT(QFontMetricsF(Theme::captionFont()).horizontalAdvance(card.noticeDetail()),
            rows.detail.width());
  const QImage image = viewtest::render(card);
  viewtest::savePng(image, "overlay-notice");
  // Text in both rows and nowhere else: neither the line nor the status word is drawn.
  const QRectF text = rows.title.united(rows.detail).adjusted(-1, -1, 1, 1);
  int inTitle = 0, inDetail = 0, outside = 0;
  for (double y = 0; y < card.height(); y += 0.5) {
    for (double x = 0; x < card.width(); x += 0.5) {
      if (viewtest::pixelAt(image, x, y).red() <= 100) continue;
      inTitle += rows.title.contains(x, y);
      inDetail += rows.detail.contains(x, y);
      outside += !text.contains(x, y);
    }
  }
  EXPECT_GT(inTitle, 20);
  EXPECT_GT(inDetail, 40);
  EXPECT_EQ(outside, 0);

  // Any new status clears both notice rows and restores the status word.
  setStatus(DictationStatus::listening);
  EXPECT_TRUE(card.noticeTitle().isEmpty());
  EXPECT_TRUE(card.noticeDetail().isEmpty());
  EXPECT_EQ(card.labelText(), "LISTENING");
}

}  // namespace
}  // namespace dictello
