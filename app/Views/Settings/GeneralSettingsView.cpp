/*
 * Builds the General pane and the audio pane. Each General control starts from what user defaults
 * hold and stores a change at once. The icon style picker also compares its current raw value with
 * drawnStyle_, the style the tray was built with, to show or hide the restart row. restart hands
 * off to the relauncher when there is one. showOnboarding clears the onboarding flag and brings
 * the onboarding window forward.
 */
#include "app/Views/Settings/GeneralSettingsView.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Models/AppState.hpp"
#include "app/Models/MenuBarIconStyle.hpp"
#include "app/Models/SettingsKeys.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Models/StoredSettings.hpp"
#include "app/Theme/Theme.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/ViewSupport/WindowOpener.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/ToggleSwitch.hpp"
#include "app/Views/Settings/SettingsRow.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace dictello {

GeneralSettingsView::GeneralSettingsView(platform::DesktopServices desktop, WindowOpener& scenes,
                                         Relauncher* relauncher, QWidget* parent)
    : QWidget(parent), desktop_(desktop), scenes_(scenes), relauncher_(relauncher) {
  setObjectName("generalPane");
  auto* layout = paneLayout(this);
  auto& defaults = desktop_.userDefaults;

  launchAtLogin_ = new Kit::ToggleSwitch();
  launchAtLogin_->setObjectName("launchAtLogin");
  launchAtLogin_->setChecked(StoredSettings::launchAtLogin(defaults));
  connect(launchAtLogin_, &QAbstractButton::toggled, this,
          [this](bool on) { desktop_.userDefaults.setBool(SettingsKeys::launchAtLogin, on); });
  layout->addWidget(settingsRow("Launch at login", launchAtLogin_, this));

  iconStyle_ = new QComboBox();
  iconStyle_->setObjectName("menuBarIconStyle");
  iconStyle_->setFixedWidth(160);
  iconStyle_->setFont(Theme::systemFont(13));
  // Each item carries the style's raw value as its data. That data, not the shown name, is what
  // gets stored and compared with drawnStyle_.
  for (auto style : MenuBarIconStyles::allCases()) {
    iconStyle_->addItem(QString::fromStdString(displayName(style)),
                        QString::fromStdString(rawValue(style)));
  }
  // The style the tray draws, also for a stored text that names none.
  iconStyle_->setCurrentIndex(
      iconStyle_->findData(QString::fromStdString(rawValue(MenuBarIconStyles::stored(defaults)))));
  connect(iconStyle_, &QComboBox::currentIndexChanged, this, &GeneralSettingsView::styleChanged);
  layout->addWidget(settingsRow("Menu bar icon", iconStyle_, this));

  // The row must exist before showRestartWhileStyleDiffers runs, because that call sets the row's
  // visibility.
  restartRow_ = restartRow([this] { restart(); }, this);
  // The tray keeps the style it was built with, whatever an earlier pane of this run chose.
  auto running =
      relauncher_ ? relauncher_->runningValue(SettingsKeys::menuBarIconStyle) : std::nullopt;
  // The relauncher's note of the running value wins over the stored one. So a pane built after
  // another pane changed the style still offers a restart. Without a note, the value stored at
  // build time counts as drawn.
  drawnStyle_ = running ? *running : rawValue(MenuBarIconStyles::stored(defaults));
  showRestartWhileStyleDiffers();
  layout->addWidget(restartRow_);

  layout->addWidget(makeDivider(this));

  Kit::PlainButton::Look look;
  look.font = Theme::systemFont(12);
  look.textColor = Theme::white(0.35);
  look.paddingY = 0;
  auto* showOnboarding = new Kit::PlainButton("Show Onboarding", look);
  showOnboarding->setObjectName("showOnboarding");
  connect(showOnboarding, &QAbstractButton::clicked, this, [this] { this->showOnboarding(); });
  auto* centred = new QHBoxLayout();
  centred->addStretch(1);
  centred->addWidget(showOnboarding);
  centred->addStretch(1);
  layout->addLayout(centred);
  layout->addStretch(1);
}

void GeneralSettingsView::styleChanged(int index) {
  // Index -1 means no current item, and nothing is stored then.
  if (index < 0) return;
  desktop_.userDefaults.setString(SettingsKeys::menuBarIconStyle,
                                  iconStyle_->itemData(index).toString().toStdString());
  showRestartWhileStyleDiffers();
}

void GeneralSettingsView::showRestartWhileStyleDiffers() {
  // The comparison is on raw values, so picking the drawn style again hides the row. needsRestart_
  // keeps the answer for needsRestart().
  needsRestart_ = iconStyle_->currentData().toString().toStdString() != drawnStyle_;
  restartRow_->setVisible(needsRestart_);
}

void GeneralSettingsView::showOnboarding() {
  // Clears the stored onboarding flag and makes the application a regular one. Only then is the
  // onboarding window opened and the application activated ahead of others.
  desktop_.userDefaults.setBool(AppState::isOnboardingCompleteKey, false);
  desktop_.application.setActivationPolicy(platform::ActivationPolicy::regular);
  scenes_.openWindow(WindowIdentifiers::onboarding);
  desktop_.application.activateIgnoringOtherApps();
}

void GeneralSettingsView::restart() {
  // Without a relauncher the button only logs.
  if (!relauncher_) {
    Logger::log("[Dictello] Restart is not available in this window");
    return;
  }
  relauncher_->relaunch(0);
}

// This pane reads and writes no settings: the input device label is fixed text.
AudioSettingsView::AudioSettingsView(QWidget* parent) : QWidget(parent) {
  setObjectName("audioPane");
  auto* layout = paneLayout(this);
  layout->addWidget(settingsRow(
      "Input device", makeText("System default", Theme::systemFont(13), Theme::white(0.4)), this));
  layout->addWidget(makeDivider(this));
  layout->addWidget(
      makeText("Voice activity detection automatically detects when you start and "
               "stop speaking. Audio is captured at 48kHz and processed locally on "
               "this computer.",
               Theme::systemFont(13), Theme::white(0.3), this, true, 4));
  layout->addStretch(1);
}

}  // namespace dictello
