/*
 * Builds the settings window as a column: the tab bar, a divider, and a cross-fading area that
 * holds the selected tab's pane. Only one pane exists at a time. selectTab updates the index,
 * moves the bar, builds the new pane, hands it to the cross-fade, and then deletes the old one.
 */
#include "app/Views/Settings/SettingsView.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Settings/AboutSettingsView.hpp"
#include "app/Views/Settings/GeneralSettingsView.hpp"
#include "app/Views/Settings/HotkeySettingsView.hpp"
#include "app/Views/Settings/ModelSettingsView.hpp"
#include "app/Views/Settings/SettingsRow.hpp"

#include <QPalette>
#include <QVBoxLayout>

namespace dictello {

SettingsView::SettingsView(TranscriptionServiceProtocol& transcriptionService,
                           platform::DesktopServices desktop, WindowOpener& scenes, QWidget* parent)
    : SettingsView(transcriptionService, desktop, scenes, nullptr, parent) {}

SettingsView::SettingsView(TranscriptionServiceProtocol& transcriptionService,
                           platform::DesktopServices desktop, WindowOpener& scenes,
                           Relauncher* relauncher, QWidget* parent)
    : QWidget(parent),
      transcriptionService_(transcriptionService),
      desktop_(desktop),
      scenes_(scenes),
      relauncher_(relauncher) {
  setObjectName("settings");
  setWindowTitle("Dictello Settings");
  setFixedSize(width, height);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Theme::background());
  setPalette(palette);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  tabBar_ = new SettingsTabBar(tabs(), desktop_.clock, desktop_.mainQueue, this);
  // Clicks go through selectTab, so the bar's selection and the pane stay in step.
  tabBar_->onTabClicked = [this](int index) { selectTab(index); };
  layout->addWidget(tabBar_);
  layout->addWidget(makeDivider(this));
  paneArea_ = new Kit::CrossFade(desktop_.clock, desktop_.mainQueue, this);
  paneArea_->setObjectName("paneArea");
  // Stretch 1 gives the pane area all the height below the bar and the divider.
  layout->addWidget(paneArea_, 1);

  // selectedTab_ starts at 0, so a new window shows General.
  pane_ = makePane(selectedTab_);
  paneArea_->setWidget(pane_);
}

std::vector<SettingsTabBar::Tab> SettingsView::tabs() {
  return {
      {"General", AnyShape(DoodleGearIcon())},
      {"Models", AnyShape(DoodleWaveIcon())},
      {"Hotkey", AnyShape(DoodleKeyIcon())},
      {"About", AnyShape(DoodleInfoIcon())},
  };
}

void SettingsView::selectTab(int index) {
  // The bound 3 matches the four entries of tabs().
  if (index < 0 || index > 3 || index == selectedTab_) return;
  selectedTab_ = index;
  tabBar_->setSelected(index);
  // The old pane is held in a QPointer, so a pane already destroyed elsewhere becomes null, and
  // deleting null does nothing.
  QPointer<QWidget> old = pane_;
  pane_ = makePane(index);
  // The fade uses the tab bar's duration and curve, so both ease together.
  paneArea_->setWidget(pane_, Kit::Animation::timed(SettingsTabBar::kSelectionSeconds,
                                                    Kit::CubicBezier::easeInOut()));
  // The old pane goes now with its state (only its picture fades out); what it started
  // runs on without it.
  delete old;
}

// Indexes follow the order of tabs(); 0, and any index not listed, build General. The confirmer is
// read here, so setConfirmer reaches only panes built later.
QWidget* SettingsView::makePane(int index) {
  switch (index) {
    case 1:
      return new ModelSettingsView(transcriptionService_, desktop_, confirmer_, paneArea_);
    case 2:
      return new HotkeySettingsView(desktop_, paneArea_);
    case 3:
      return new AboutSettingsView(desktop_, paneArea_);
    default:
      return new GeneralSettingsView(desktop_, scenes_, relauncher_, paneArea_);
  }
}

}  // namespace dictello
