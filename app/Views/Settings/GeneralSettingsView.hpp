#pragma once
// The General pane: the launch-at-login switch (stored only: nothing registers a login
// item), the menu-bar icon style picker with "Restart to apply" while the chosen style is
// not the one the tray draws (as the relauncher notes it; without a note, the one stored
// when the pane was built), and "Show Onboarding". Both controls show what is stored under their
// keys when the pane is built and store a change at once. Also the audio pane below, which no tab
// shows. The desktop's services, the scene manager and the relauncher are not owned and must
// outlive the pane; without a relauncher the restart button only logs.
// Thread safety: main thread only.

#include "platform/desktop/DesktopServices.hpp"

#include <QWidget>

#include <string>

class QComboBox;

namespace dictello {

class Relauncher;
class WindowOpener;

namespace Kit {
class ToggleSwitch;
}

class GeneralSettingsView : public QWidget {
 public:
  GeneralSettingsView(platform::DesktopServices desktop, WindowOpener& scenes,
                      Relauncher* relauncher, QWidget* parent = nullptr);

  bool needsRestart() const { return needsRestart_; }

 private:
  void styleChanged(int index);
  void showRestartWhileStyleDiffers();
  void showOnboarding();
  void restart();

  platform::DesktopServices desktop_;
  WindowOpener& scenes_;
  Relauncher* relauncher_;
  bool needsRestart_ = false;
  std::string drawnStyle_;  // its raw value
  Kit::ToggleSwitch* launchAtLogin_ = nullptr;
  QComboBox* iconStyle_ = nullptr;
  QWidget* restartRow_ = nullptr;
};

// The audio pane: the input device (always the system default) and a note. No tab leads
// to it; it reads and writes nothing.
class AudioSettingsView : public QWidget {
 public:
  explicit AudioSettingsView(QWidget* parent = nullptr);
};

}  // namespace dictello
