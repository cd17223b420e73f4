#pragma once
// The content of the menu-bar window, 260 wide on the dark background: the product name
// with the words dictated since launch, the dictation status, then the commands Settings
// and the fixed hint "Hold Right Alt to dictate" (a row that takes no clicks), and Check for
// Updates and Quit. The count and the status follow the shared state while the view
// shows. When the hotkey cannot be watched (a Wayland session, no X display, a watch that
// failed for a cause of its own...), the status reads "HOTKEY UNAVAILABLE" and the hint's
// place holds the advice the onboarding's Accessibility step gives for that reason (for a
// failed watch, a general line that names the error). The commands:
// - Settings opens the settings window, dismisses this one and, 0.2 s later, brings the
//   first visible window that looks like the settings window to the front and activates
//   the application;
// - Check for Updates asks the updater, then dismisses this window;
// - Quit ends the application (this window is not dismissed first).
// The state signals, the updater and the desktop's services are not owned and must
// outlive the view. Thread safety: main thread only.

#include "app/ViewSupport/AppStateSignals.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QLabel>
#include <QWidget>

#include <functional>

namespace dictello {

class MenuBarButton;
class StatusIndicatorView;

// What the window that shows the view does for it.
struct MenuBarActions {
  std::function<void()> openSettings;  // shows the settings window
  std::function<void()> dismiss;       // closes the window that shows this view
  std::function<void()> terminate;     // ends the application
};

class MenuBarView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double settingsLookupDelay = 0.2;
  static constexpr const char* hint = "Hold Right Alt to dictate";
  static constexpr const char* hotkeyUnavailableStatus = "HOTKEY UNAVAILABLE";

  MenuBarView(AppStateSignals& state, platform::Updater& updater, platform::DesktopServices desktop,
              MenuBarActions actions, QWidget* parent = nullptr);

  // Runs open (which shows the settings window) and beforeLookup, then after the delay brings the
  // settings window to the front as below. What is scheduled holds only the application.
  static void openSettingsWindow(const std::function<void()>& open,
                                 platform::DesktopServices desktop,
                                 const std::function<void()>& beforeLookup = {});
  // The first visible window whose title contains "Settings" or whose identifier contains
  // "settings" or "Settings" is made key and brought to the front, and the application is
  // activated; nothing happens when no window matches.
  static void bringSettingsWindowToFront(platform::Application& application);

  // "N words": plain digits, no separators, no singular.
  static QString wordCountText(std::int64_t words);

  StatusIndicatorView* statusIndicator() const { return status_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void openSettings();
  void checkForUpdates();
  void refresh();
  QWidget* makeAdviceRow();

  AppStateSignals& state_;
  platform::Updater& updater_;
  platform::DesktopServices desktop_;
  MenuBarActions actions_;
  QLabel* wordCount_ = nullptr;
  StatusIndicatorView* status_ = nullptr;
  MenuBarButton* hintRow_ = nullptr;
  // Shown in the hint's place while the hotkey cannot be watched.
  QWidget* adviceRow_ = nullptr;
  QLabel* advice_ = nullptr;
};

}  // namespace dictello
