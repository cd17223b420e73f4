#pragma once
// The settings window: titled "Dictello Settings", identifier "settings" (the names the
// menu-bar window's Settings command looks for), 520 x 400 on the dark background, with
// its own tab bar (General, Models, Hotkey, About), a divider, and under it the pane of
// the selected tab. Only that pane exists: selecting another tab destroys it with all its
// state and builds the new one from its initial state; a new window starts on General.
// A tab change eases over 0.15 s: the tab bar's two items, and a fade from a picture of
// the old pane to the new one.
// The service, the desktop's services, the scene manager and the relauncher are not owned
// and must outlive the view; without a relauncher the restart button only logs. So must a
// confirmer given to setConfirmer.
// Thread safety: main thread only.

#include "app/Views/Kit/CrossFade.hpp"
#include "app/Views/Settings/SettingsTabBar.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QPointer>
#include <QWidget>

#include <vector>

namespace dictello {

class Confirmer;
class Relauncher;
class WindowOpener;
class TranscriptionServiceProtocol;

class SettingsView : public QWidget {
 public:
  static constexpr int width = 520;
  static constexpr int height = 400;

  SettingsView(TranscriptionServiceProtocol& transcriptionService,
               platform::DesktopServices desktop, WindowOpener& scenes, QWidget* parent = nullptr);
  SettingsView(TranscriptionServiceProtocol& transcriptionService,
               platform::DesktopServices desktop, WindowOpener& scenes, Relauncher* relauncher,
               QWidget* parent = nullptr);

  // "General", "Models", "Hotkey", "About" with their icons, in this order.
  static std::vector<SettingsTabBar::Tab> tabs();

  int selectedTab() const { return selectedTab_; }
  // Selects the tab at index (0 to 3); selecting the selected tab changes nothing.
  void selectTab(int index);
  // The pane on screen.
  QWidget* pane() const { return pane_; }
  SettingsTabBar* tabBar() const { return tabBar_; }
  // Where the pane sits, fading from one pane to the next.
  Kit::CrossFade* paneArea() const { return paneArea_; }
  // What Models panes built from now on ask before a deletion; none for a message box.
  void setConfirmer(Confirmer* confirmer) { confirmer_ = confirmer; }

 private:
  QWidget* makePane(int index);

  TranscriptionServiceProtocol& transcriptionService_;
  platform::DesktopServices desktop_;
  WindowOpener& scenes_;
  Relauncher* relauncher_;
  Confirmer* confirmer_ = nullptr;
  int selectedTab_ = 0;
  SettingsTabBar* tabBar_ = nullptr;
  Kit::CrossFade* paneArea_ = nullptr;
  QPointer<QWidget> pane_;
};

}  // namespace dictello
