/*
 * Owns the overlay's window and decides when it is on screen. show and hide fade the window's
 * opacity through an AnimatedValue that a 60 Hz ticker applies to the panel. Without a compositor
 * the window is cut to the card's shape, and its opacity stays at 1. A notice keeps the panel up
 * for kNoticeSeconds even if hide was called, and showCount_ lets a later fade-in cancel a hide
 * that a fade-out would otherwise finish.
 */
#include "app/Views/Overlay/OverlayPanelController.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Overlay/DictationOverlayView.hpp"
#include "platform/desktop/Application.hpp"
#include "platform/desktop/qt/QtOwnWindows.hpp"

#include <QBitmap>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <cmath>

// Last: Xlib's macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace dictello {

namespace {

// The panel's own window: never active, and clicks on it do not reach the windows below.
class OverlayPanel final : public QWidget {
 public:
  OverlayPanel()
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint) {
    setObjectName(QStringLiteral("overlay"));
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_X11DoNotAcceptFocus, true);
    setFocusPolicy(Qt::NoFocus);
    platform::QtOwnWindows::mark(*this);
    setFixedSize(int(Theme::overlayWidth), int(Theme::overlayHeight));
  }
};

}  // namespace

// The panel is centred horizontally and its bottom sits kBottomOffset above the frame's bottom;
// floor rounds down, so a frame at x 0 and width 1921 with overlay width 200 gives x =
// floor(860.5) = 860.
QPoint overlayPanelOrigin(const platform::Rect& frame) {
  const double x = frame.x + frame.width / 2.0 - Theme::overlayWidth / 2.0;
  const double y =
      frame.y + frame.height - OverlayPanelController::kBottomOffset - Theme::overlayHeight;
  return QPoint(int(std::floor(x)), int(std::floor(y)));
}

// Reports whether the default screen's _NET_WM_CM_Sn selection has an owner, the sign of a running
// compositing manager; it is false when there is no X11 display.
bool compositingManagerRunning() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

OverlayPanelController::OverlayPanelController(AppState& appState, const platform::Clock& clock,
                                               platform::MainQueue& mainQueue,
                                               platform::Application& application,
                                               std::function<bool()> compositing)
    : mainQueue_(mainQueue),
      application_(application),
      compositing_(std::move(compositing)),
      panel_(std::make_unique<OverlayPanel>()),
      alpha_(clock, mainQueue, 0.0),
      fadeTicker_(
          mainQueue, [this] { applyAlpha(); }, 1.0 / 60.0) {
  // The card is a child of the panel, so Qt deletes it together with the panel.
  card_ = new DictationOverlayView(appState, clock, mainQueue, panel_.get());
  card_->setGeometry(0, 0, panel_->width(), panel_->height());
}

OverlayPanelController::~OverlayPanelController() {
  if (noticeEnd_) noticeEnd_->cancel();
  fadeTicker_.stop();
}

bool OverlayPanelController::isOnScreen() const {
  return panel_->isVisible();
}

double OverlayPanelController::alpha() const {
  return std::clamp(alpha_.value(), 0.0, 1.0);
}

void OverlayPanelController::applyShape() {
  // With a compositor, the transparent corners blend, so no mask is needed.
  if (compositing_now_) {
    panel_->clearMask();
    return;
  }
  // No compositor: transparent pixels would show black, so the window itself is cut to
  // the card's rounded shape.
  // An opacity left from a compositor that has gone would hide the panel if one came back.
  if (panel_->windowOpacity() != 1.0) panel_->setWindowOpacity(1.0);
  QBitmap mask(panel_->size());
  // color0 leaves pixels outside the window; the path then fills the card area with color1.
  // Antialiasing is off because a bitmap mask has only two values.
  mask.fill(Qt::color0);
  QPainter painter(&mask);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::color1);
  painter.drawPath(Kit::roundedRectPath(QRectF(panel_->rect()), DictationOverlayView::kCornerRadius,
                                        Kit::CornerStyle::continuous));
  painter.end();
  panel_->setMask(mask);
}

void OverlayPanelController::applyAlpha() {
  // Without a compositor the fade only times the hide; the window's opacity is not changed.
  if (compositing_now_) panel_->setWindowOpacity(alpha());
  if (!alpha_.isAnimating()) fadeTicker_.stop();
}

void OverlayPanelController::show() {
  wanted_ = true;
  fadeIn();
}

void OverlayPanelController::hide() {
  wanted_ = false;
  // While a notice is up, the fade-out is left to the notice's timer.
  if (!noticeShown()) fadeOut();
}

bool OverlayPanelController::noticeShown() const {
  return !card_->noticeTitle().isEmpty() || !card_->noticeDetail().isEmpty();
}

void OverlayPanelController::showNotice(const std::string& title, const std::string& detail) {
  // This is read before the card takes the notice, because noticeShown would then be true.
  const bool up = wanted_ || noticeShown();
  card_->showNotice(QString::fromStdString(title), QString::fromStdString(detail));
  // A panel that is up stays as it is; one down or going comes up.
  if (!up) fadeIn();
  // A new notice replaces any pending clear, so the panel stays up for the full time from the
  // latest notice.
  if (noticeEnd_) noticeEnd_->cancel();
  noticeEnd_ = mainQueue_.asyncAfter(kNoticeSeconds, [this] {
    noticeEnd_.reset();
    card_->clearNotice();
    // If show() was called meanwhile, the panel stays up after the notice clears.
    if (!wanted_) fadeOut();
  });
}

void OverlayPanelController::fadeIn() {
  const std::optional<platform::Rect> frame = application_.mainScreenVisibleFrame();
  // With no visible screen frame nothing happens, and showCount_ is not increased.
  if (!frame) return;
  ++showCount_;
  // Compositing is checked again on every fade-in; an empty function counts as no compositor.
  compositing_now_ = compositing_ && compositing_();
  applyShape();
  panel_->move(overlayPanelOrigin(*frame));
  // Alpha is set to 0 and applied before show, so the window appears transparent rather than at
  // its previous opacity.
  alpha_.set(0.0);
  applyAlpha();
  panel_->show();
  panel_->raise();
  alpha_.animate(1.0, kFadeInSeconds, Kit::CubicBezier::easeOut(), [this](bool finished) {
    if (finished) applyAlpha();
  });
  fadeTicker_.start();
}

void OverlayPanelController::fadeOut() {
  const std::uint64_t showsBefore = showCount_;
  alpha_.animate(0.0, kFadeOutSeconds, Kit::CubicBezier::easeIn(),
                 [this, showsBefore](bool finished) {
                   if (!finished) return;
                   applyAlpha();
                   // A show() since this hide began wins.
                   if (showCount_ == showsBefore) panel_->hide();
                 });
  fadeTicker_.start();
}

}  // namespace dictello
