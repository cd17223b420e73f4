#pragma once
// The floating panel that carries the overlay card, and the controller the application
// delegate drives: show() places the panel centred 80 points above the bottom of the
// main screen's usable area and fades it in over 0.2 s (ease-out); hide() fades it out
// over 0.15 s (ease-in) and then takes it off the screen, unless a show() came since.
// showNotice() puts a notice on the card for kNoticeSeconds, showing the panel that long
// when it is not up; the panel stays for a notice past a hide(), and goes when the notice
// ends unless a show() wants it.
// The panel is a frameless, always-on-top tool window outside the window manager's
// control (override-redirect on X11), on every workspace, that never takes the focus or
// activates the application, also when clicked.
// Window opacity needs a compositing manager. Without one the corners are cut with a
// rounded mask and the opacity is not painted, but the fades still run on the clock, so
// the panel appears and leaves the screen at the same moments on every desktop.
// The state and the desktop's services are not owned and must outlive the controller.
// Thread safety: main thread only.

#include "app/ViewSupport/OverlayControlling.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/Cancellable.hpp"
#include "platform/desktop/Rect.hpp"

#include <QPoint>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {
class Application;
class Clock;
class MainQueue;
}  // namespace platform

namespace dictello {

class DictationOverlayView;

// Where the panel's top-left corner goes for a usable screen area (y down): centred
// horizontally (half a point rounds down), its bottom edge 80 points above the area's.
QPoint overlayPanelOrigin(const platform::Rect& visibleFrame);

// True when a compositing manager runs on the display the application uses (X11: the
// selection _NET_WM_CM_S<screen> has an owner); false on any other platform.
bool compositingManagerRunning();

class OverlayPanelController final : public OverlayControlling {
 public:
  static constexpr double kFadeInSeconds = 0.2;
  static constexpr double kFadeOutSeconds = 0.15;
  static constexpr double kBottomOffset = 80;
  static constexpr double kNoticeSeconds = 2.0;

  // compositing answers whether window opacity shows; it is asked at every show().
  OverlayPanelController(AppState& appState, const platform::Clock& clock,
                         platform::MainQueue& mainQueue, platform::Application& application,
                         std::function<bool()> compositing = compositingManagerRunning);
  ~OverlayPanelController() override;
  OverlayPanelController(const OverlayPanelController&) = delete;
  OverlayPanelController& operator=(const OverlayPanelController&) = delete;

  void show() override;
  void hide() override;
  void showNotice(const std::string& title, const std::string& detail) override;

  QWidget& panel() const { return *panel_; }
  DictationOverlayView& card() const { return *card_; }
  bool isOnScreen() const;
  // The panel's opacity as the fades have it now, painted or not.
  double alpha() const;
  bool isCompositing() const { return compositing_now_; }

 private:
  void applyAlpha();
  void applyShape();
  void fadeIn();
  void fadeOut();
  bool noticeShown() const;

  platform::MainQueue& mainQueue_;
  platform::Application& application_;
  std::function<bool()> compositing_;
  std::unique_ptr<QWidget> panel_;
  DictationOverlayView* card_ = nullptr;  // owned by the panel
  Kit::AnimatedValue alpha_;
  Kit::FrameTicker fadeTicker_;
  std::uint64_t showCount_ = 0;
  // The owner has shown the panel and not hidden it since.
  bool wanted_ = false;
  platform::CancelToken noticeEnd_;
  bool compositing_now_ = false;
};

}  // namespace dictello
