// The painted pieces of the kit, rendered off screen at two pixels per point.
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/CrossFade.hpp"
#include "app/Views/Kit/Glyphs.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/ProgressBar.hpp"
#include "app/Views/Kit/Spinner.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/QtMessageCapture.hpp"

#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace dictello::Kit {
namespace {

// SetUp makes sure a QApplication exists before any widget or font is used. The virtual clock and
// manual queue keep every animation still until a test advances it.
struct KitRenderTest : testing::Test {
  void SetUp() override { viewtest::application(); }
  platform::VirtualClock clock;
  platform::ManualMainQueue queue{clock};
};

TEST_F(KitRenderTest, RoundedRectStrokeStaysInsideAndCornersStayClear) {
  // 200 by 120 pixels at a device pixel ratio of 2 is a 100 by 60 point canvas, matching the rect
  // painted below; pixelAt takes positions in points.
  QImage image(200, 120, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    fillRoundedRect(painter, QRectF(0, 0, 100, 60), 10, Theme::background());
    // The 1.0 point stroke is kept wholly inside the rect, so its outer half point, one device
    // pixel, is the rect's own edge row and column; the samples at 0.25 and 99.75 hit exactly
    // those.
    strokeRoundedRectInside(painter, QRectF(0, 0, 100, 60), 10, Theme::white(1.0), 1.0);
  }
  viewtest::savePng(image, "kit-rounded-rect");
  EXPECT_EQ(viewtest::pixelAt(image, 0.5, 0.5).alpha(), 0);   // corner cut
  EXPECT_EQ(viewtest::pixelAt(image, 50, 0.25).red(), 255);   // stroke inside the top edge
  EXPECT_EQ(viewtest::pixelAt(image, 99.75, 30).red(), 255);  // and inside the right edge
  // Away from the edges only the fill shows: opaque, with a red channel of about 10.
  const QColor fill = viewtest::pixelAt(image, 50, 30);
  EXPECT_NEAR(fill.red(), 10, 1);
  EXPECT_EQ(fill.alpha(), 255);
}

TEST_F(KitRenderTest, ContinuousCornersBendLaterAndStayInsideTheRect) {
  const QRectF rect(0, 0, 100, 60);
  const QPainterPath circular = roundedRectPath(rect, 10);
  const QPainterPath continuous = roundedRectPath(rect, 10, CornerStyle::continuous);
  EXPECT_EQ(continuous.boundingRect(), rect);
  // The continuous corner leaves the edge sooner (1.53 radii from the vertex) but crosses
  // the diagonal where the circular one does.
  EXPECT_TRUE(continuous.contains(QPointF(50, 0.5)));
  EXPECT_TRUE(continuous.contains(QPointF(99.5, 30)));
  EXPECT_FALSE(continuous.contains(QPointF(2.5, 2.5)));
  // A circular corner of radius 10 crosses the diagonal at 10 × (1 − 1/√2) ≈ 2.93, so 2.8 lies
  // outside and 3.1 inside for both styles.
  for (double d : {2.8, 3.1}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(continuous.contains(QPointF(d, d)), circular.contains(QPointF(d, d)));
  }
  // A radius too big for the rect is limited, never folded over itself.
  const QPainterPath tight = roundedRectPath(QRectF(0, 0, 20, 12), 50, CornerStyle::continuous);
  EXPECT_EQ(tight.boundingRect(), QRectF(0, 0, 20, 12));
  EXPECT_TRUE(tight.contains(QPointF(10, 6)));

  // The two styles side by side are only saved for inspection; this part asserts nothing.
  QImage image(240, 140, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Theme::white(1.0));
  {
    QPainter painter(&image);
    fillRoundedRect(painter, QRectF(5, 5, 50, 60), 10, Theme::background(), CornerStyle::circular);
    fillRoundedRect(painter, QRectF(65, 5, 50, 60), 10, Theme::background(),
                    CornerStyle::continuous);
  }
  viewtest::savePng(image, "kit-corner-styles");
}

TEST_F(KitRenderTest, TrackedTextIsWiderByTheSpacingBetweenLetters) {
  const QFont font = Theme::overlayStatusFont();
  const double plain = trackedTextWidth("PROCESSING", font, 0);
  const double tracked = trackedTextWidth("PROCESSING", font, 1.5);
  // "PROCESSING" has ten letters and so nine gaps: 9 × 1.5 = 13.5 extra points.
  EXPECT_NEAR(tracked - plain, 9 * 1.5, 0.05);
  // Loose bounds on the plain width catch a wrong font without tying the test to exact metrics.
  EXPECT_GT(plain, 55);
  EXPECT_LT(plain, 75);
  // An empty string has no gaps, so the spacing adds nothing and the width stays 0.
  EXPECT_EQ(trackedTextWidth("", font, 1.5), 0.0);
}

TEST_F(KitRenderTest, ButtonsFilledOutlinedAndWithHoverSurface) {
  QWidget window;
  window.setFixedSize(260, 170);
  window.setAutoFillBackground(true);
  QPalette palette;
  palette.setColor(QPalette::Window, Theme::background());
  window.setPalette(palette);

  // Three looks: a filled button 200 wide, an outlined copy with a spinner in front, and a
  // left-aligned row with a gear glyph whose hover fill starts marginX in from its edge.
  PlainButton::Look filled;
  filled.style = PlainButton::Style::filled;
  filled.font = Theme::systemFont(12, QFont::Medium);
  filled.textColor = Theme::black();
  filled.fill = Theme::white(1.0);
  filled.fixedWidth = 200;
  PlainButton continueButton("Continue", filled, &window);
  continueButton.setObjectName("kit.filled");
  continueButton.resize(continueButton.sizeHint());
  continueButton.move(30, 10);

  PlainButton::Look outlined = filled;
  outlined.style = PlainButton::Style::outlined;
  outlined.textColor = Theme::white(0.9);
  outlined.stroke = Theme::white(0.2);
  PlainButton grant("Waiting...", outlined, &window);
  grant.setLeadingWidget(new Spinner(clock, queue, Theme::white(0.5)));
  grant.resize(grant.sizeHint());
  grant.move(30, 60);

  PlainButton::Look row;
  row.font = Theme::bodyFont();
  row.textColor = Theme::white(0.7);
  row.contentAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  row.hoverFill = Theme::surface();
  row.cornerRadius = 5;
  row.paddingX = 14;
  row.paddingY = 6;
  row.marginX = 6;
  row.glyph = Glyph::gear;
  row.glyphColor = Theme::white(0.35);
  PlainButton settings("Settings", row, &window);
  settings.setFixedWidth(260);
  settings.resize(260, settings.sizeHint().height());
  settings.move(0, 110);
  // A synthetic enter event puts the row into its hovered state without a real pointer.
  QEnterEvent enter(QPointF(20, 10), QPointF(20, 10), QPointF(20, 10));
  QCoreApplication::sendEvent(&settings, &enter);
  ASSERT_TRUE(settings.isHovered());

  EXPECT_EQ(continueButton.width(), 200);
  EXPECT_GE(continueButton.height(), 34);
  const QImage image = viewtest::render(window);
  viewtest::savePng(image, "kit-buttons");
  // The filled button is white at its edge, with black text somewhere in the middle row.
  EXPECT_EQ(viewtest::pixelAt(image, 30 + 100, 10 + 2).red(), 255);
  // The outlined button's inside is the window's own background.
  EXPECT_NEAR(viewtest::pixelAt(image, 30 + 4, 60 + continueButton.height() / 2.0).red(), 10, 1);
  // The hover surface begins 6 points in from the row's edge.
  const double midRow = 110 + settings.height() / 2.0;
  // x = 3 lies in the 6-point margin and shows the window background; x = 10 is on the hover
  // surface.
  EXPECT_NEAR(viewtest::pixelAt(image, 3, midRow).red(), 10, 1);
  EXPECT_NEAR(viewtest::pixelAt(image, 10, midRow).red(), 22, 1);

  QSignalSpy clicks(&grant, &QAbstractButton::clicked);
  // One click lands on the spinner and one on the button itself; the test requires only that at
  // least one emits clicked.
  QTest::mouseClick(grant.leadingWidget(), Qt::LeftButton);
  QTest::mouseClick(&grant, Qt::LeftButton);
  EXPECT_GE(clicks.count(), 1);
}

TEST_F(KitRenderTest, EveryGlyphDrawsInsideItsBox) {
  const Glyph glyphs[] = {Glyph::gear,  Glyph::keyboard, Glyph::arrowsCirclePath,
                          Glyph::power, Glyph::lockFill, Glyph::trash};
  // Six 48-pixel tiles at ratio 2 are 24 points each, drawn side by side at i × 24 points.
  QImage sheet(6 * 48, 48, QImage::Format_ARGB32_Premultiplied);
  sheet.setDevicePixelRatio(2);
  sheet.fill(Theme::background());
  QPainter painter(&sheet);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    QImage one(48, 48, QImage::Format_ARGB32_Premultiplied);
    one.setDevicePixelRatio(2);
    one.fill(Qt::transparent);
    {
      QPainter p(&one);
      // The glyph box from 2 to 22 points covers pixels 4 to 43 of the 48-pixel tile.
      drawGlyph(p, glyphs[i], QRectF(2, 2, 20, 20), Theme::white(1.0));
    }
    int lit = 0, outside = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) {
        if (one.pixelColor(x, y).alpha() == 0) continue;
        ++lit;
        // Lit pixels outside 3 to 44 count as escaping the box; the spare pixel on each side
        // leaves room for antialiasing.
        if (x < 3 || x > 44 || y < 3 || y > 44) ++outside;
      }
    // More than 60 lit pixels shows the glyph drew something real.
    EXPECT_GT(lit, 60);
    EXPECT_EQ(outside, 0);
    painter.drawImage(QPointF(i * 24, 0), one);
  }
  painter.end();
  viewtest::savePng(sheet, "kit-glyphs");
}

TEST_F(KitRenderTest, SpinnerTicksOnlyWhileShown) {
  Spinner spinner(clock, queue, Theme::white(0.5));
  EXPECT_FALSE(spinner.isTicking());
  spinner.show();
  EXPECT_TRUE(spinner.isTicking());
  const QImage first = viewtest::render(spinner);
  queue.advance(0.5);
  const QImage later = viewtest::render(spinner);
  // Half a second of queue time must change the picture, so the ticks redraw it.
  EXPECT_NE(first, later);
  viewtest::savePng(later, "kit-spinner");
  spinner.hide();
  EXPECT_FALSE(spinner.isTicking());
  // Hiding withdrew its tick, leaving nothing pending on the queue.
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(KitRenderTest, ProgressBarEasesItsFillToEachNewFractionThenStopsTicking) {
  ProgressBar bar(clock, queue, 0.2);
  bar.resize(200, 4);
  EXPECT_EQ(bar.shownFraction(), 0.2);
  bar.setFraction(0.2);
  EXPECT_EQ(queue.pendingCount(), 0u) << "the fraction it stands at starts nothing";

  // Half way through the ease-in-out the fill is half way there.
  bar.setFraction(0.8);
  EXPECT_EQ(bar.targetFraction(), 0.8);
  queue.advance(ProgressBar::kEaseSeconds / 2);
  // From 0.2 toward 0.8, ease-in-out at half time is half way: 0.2 + 0.6 × 0.5 = 0.5.
  EXPECT_NEAR(bar.shownFraction(), 0.5, 1e-9);
  queue.advance(ProgressBar::kEaseSeconds / 2);
  EXPECT_EQ(bar.shownFraction(), 0.8);
  queue.runUntilIdle();
  // runUntilIdle drains the last tick, so the bar can find it has arrived and stop.
  EXPECT_EQ(queue.pendingCount(), 0u);

  const QImage image = viewtest::render(bar);
  viewtest::savePng(image, "kit-progress-bar");
  // Source-over of 0.4 on 0.08 gives 0.4 + 0.08 × 0.6 = 0.448, or 114 of 255, and the track alone
  // gives 0.08 × 255 ≈ 20. x = 100 lies inside the 0.8 fill of the 200-wide bar, x = 180 beyond
  // it.
  EXPECT_EQ(viewtest::pixelAt(image, 100, 2).alpha(), 114);  // the fill (0.4) over the track
  EXPECT_EQ(viewtest::pixelAt(image, 180, 2).alpha(), 20);   // the track alone (0.08)

  // Fractions out of bounds are kept within them; not a number empties the bar.
  bar.setFraction(1.7);
  EXPECT_EQ(bar.targetFraction(), 1);
  bar.setFraction(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(bar.targetFraction(), 0);
  queue.advance(ProgressBar::kEaseSeconds);
  EXPECT_EQ(bar.shownFraction(), 0);
  // With the bar empty, even its first point shows only the track.
  EXPECT_EQ(viewtest::pixelAt(viewtest::render(bar), 1, 2).alpha(), 20);
}

TEST_F(KitRenderTest, ProgressBarKeepsCloseBehindFractionsThatComeFasterThanItsEase) {
  // An import resumed after its download: a jump to 0.6, then a report every 20 ms. Each
  // fraction is shown within one ease of its report, and the fill never goes back.
  ProgressBar bar(clock, queue, 0);
  constexpr double kInterval = 0.02;
  std::vector<double> given;
  double shown = 0;
  // Reports run from 0.6 in steps of 0.0075 up to 0.9 at report 40, closer together than one ease.
  for (int report = 0; report <= 40; ++report) {
    given.push_back(report == 0 ? 0.6 : 0.6 + 0.0075 * report);
    bar.setFraction(given.back());
    queue.advance(kInterval);
    EXPECT_GE(bar.shownFraction(), shown) << "report " << report;
    shown = bar.shownFraction();
    // easeAgo indexes the report given one ease before this one, rounded down to whole reports;
    // the fill must have reached at least that value.
    const int easeAgo = report - static_cast<int>(ProgressBar::kEaseSeconds / kInterval);
    if (easeAgo >= 0) {
      EXPECT_GE(shown, given[easeAgo] - 1e-9) << "report " << report;
    }
  }
  queue.advance(ProgressBar::kEaseSeconds);
  EXPECT_EQ(bar.shownFraction(), given.back());
  // One more frame interval lets the ticker find the bar at rest and stop.
  queue.advance(FrameTicker::kDefaultInterval);
  EXPECT_EQ(queue.pendingCount(), 0u) << "the bar stops ticking once it stands still";
}

// Makes an unparented label that fills its background with the given colour, so each page renders
// as a solid block; the stack later deletes a page it has replaced.
QLabel* page(const QString& text, QColor colour) {
  auto* label = new QLabel(text);
  label->setAutoFillBackground(true);
  QPalette palette;
  palette.setColor(QPalette::Window, colour);
  label->setPalette(palette);
  return label;
}

TEST_F(KitRenderTest, SlideTransitionMovesTheNewPageInAndDropsTheOld) {
  SlideTransition stack(clock, queue);
  stack.resize(200, 100);
  stack.show();
  QPointer<QLabel> first = page("first", Qt::red);
  stack.setWidget(first);
  EXPECT_FALSE(stack.isTransitioning());
  QPointer<QLabel> second = page("second", Qt::blue);
  // The new page slides in on the spring; the old widget is hidden at once, and what still shows
  // of it is a picture.
  stack.setWidget(second, Animation::sprung());
  EXPECT_TRUE(stack.isTransitioning());
  EXPECT_TRUE(first->isHidden());
  queue.advance(0.1);
  // 0.1 s into the spring the progress is about 0.509, so the new page stands near 200 × 0.491 ≈
  // 98.
  EXPECT_NEAR(stack.progress(), 0.509, 0.01);
  EXPECT_NEAR(second->x(), 200 * (1 - 0.509), 2);
  const QImage mid = viewtest::render(stack);
  viewtest::savePng(mid, "kit-slide-midway");
  // The old page's picture is on the left, moving out; the new one enters from the right.
  EXPECT_GT(viewtest::pixelAt(mid, 5, 50).red(), 0);
  EXPECT_GT(viewtest::pixelAt(mid, 195, 50).blue(), 0);
  queue.advance(1.0);
  EXPECT_FALSE(stack.isTransitioning());
  EXPECT_FALSE(stack.isTicking());
  EXPECT_EQ(second->geometry(), QRect(0, 0, 200, 100));
  // Once settled, the page fills the stack and carries no graphics effect.
  EXPECT_EQ(second->graphicsEffect(), nullptr);
  // The old page goes through deferred deletion, so posted deferred deletes must run before the
  // QPointer reads null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(KitRenderTest, ANewPageTakesClicksWhileItComesIn) {
  SlideTransition stack(clock, queue);
  stack.resize(200, 100);
  stack.show();
  stack.setWidget(page("first", Qt::red));
  auto* second = new QWidget;
  auto* button = new QPushButton("Go", second);
  button->setGeometry(20, 20, 60, 30);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  stack.setWidget(second, Animation::sprung());
  queue.advance(0.1);
  ASSERT_TRUE(stack.isTransitioning());
  // The button is drawn where its page stands now; a click there reaches it.
  const QPoint drawnAt = button->mapTo(&stack, button->rect().center());
  // About 98 for the page plus the button's centre at 50 puts the click well past 100.
  EXPECT_GT(drawnAt.x(), 100);
  QTest::mouseClick(&stack, Qt::LeftButton, {}, drawnAt);
  EXPECT_EQ(clicks, 1);
  // A press while it moves and the release after it has settled make one click too.
  stack.setWidget(page("third", Qt::green), Animation::sprung());
  auto* fourth = new QWidget;
  auto* late = new QPushButton("Late", fourth);
  late->setGeometry(20, 20, 60, 30);
  QObject::connect(late, &QPushButton::clicked, [&] { ++clicks; });
  stack.setWidget(fourth, Animation::sprung());
  queue.advance(0.1);
  // The press lands while the fourth page is still moving; the release comes after it has settled,
  // at the button's final position.
  QTest::mousePress(&stack, Qt::LeftButton, {}, late->mapTo(&stack, late->rect().center()));
  queue.advance(1.0);
  ASSERT_FALSE(stack.isTransitioning());
  QTest::mouseRelease(&stack, Qt::LeftButton, {}, late->mapTo(&stack, late->rect().center()));
  EXPECT_EQ(clicks, 2);
}

TEST_F(KitRenderTest, AFadeInsideASlidePaintsBothWithoutWarnings) {
  // Collects Qt's messages for the whole test; any message fails it at the end.
  testsupport::QtMessageCapture messages;
  SlideTransition slide(clock, queue);
  slide.resize(200, 100);
  slide.show();
  slide.setWidget(page("before", Qt::red));
  auto* inner = new CrossFade(clock, queue);
  inner->setWidget(page("old", Qt::green));
  slide.setWidget(inner, Animation::sprung());
  // The inner fade starts while the slide is still running, so the two transitions overlap; 0.15 s
  // into the 0.3 s fade both pages show.
  inner->setWidget(page("new", Qt::blue), Animation::timed(0.3));
  queue.advance(0.15);
  ASSERT_TRUE(slide.isTransitioning());
  ASSERT_TRUE(inner->isTransitioning());
  // Pending events are processed and the slide repainted, so the render follows a real paint pass.
  QCoreApplication::processEvents();
  slide.repaint();
  const QImage mid = viewtest::render(slide);
  viewtest::savePng(mid, "kit-fade-inside-slide");
  // Inside the incoming page both the old green and the new blue show, neither at full.
  const QColor inside = viewtest::pixelAt(mid, 195, 50);
  EXPECT_GT(inside.green(), 0);
  EXPECT_GT(inside.blue(), 0);
  EXPECT_LT(inside.blue(), 255);
  queue.advance(1.0);
  EXPECT_FALSE(slide.isTransitioning());
  EXPECT_FALSE(inner->isTransitioning());
  // Once both have finished, only the new blue page shows.
  EXPECT_EQ(viewtest::pixelAt(viewtest::render(slide), 100, 50), QColor(Qt::blue));
  EXPECT_TRUE(messages.texts().empty()) << messages.texts().front();
}

}  // namespace
}  // namespace dictello::Kit
