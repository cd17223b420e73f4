#include "app/Composition/LinuxDesktop.hpp"

#include "app/Composition/QuitSequence.hpp"
#include "app/Extensions/Logger.hpp"
#include "platform/desktop/NotificationCenter.hpp"
#include "platform/desktop/pulse/PulseAudioInput.hpp"
#include "platform/desktop/pulse/PulseMicrophoneAccess.hpp"
#include "platform/desktop/qt/QtApplication.hpp"
#include "platform/desktop/qt/QtMainQueue.hpp"
#include "platform/desktop/qt/QtOwnWindows.hpp"
#include "platform/desktop/qt/QtPasteboard.hpp"
#include "platform/desktop/qt/QtUserDefaults.hpp"
#include "platform/desktop/system/StandInUpdater.hpp"
#include "platform/desktop/system/SyslogSystemLog.hpp"
#include "platform/desktop/system/SystemClock.hpp"
#include "platform/desktop/system/ThreadTaskPool.hpp"
#include "platform/desktop/x11/X11AccessibilityAccess.hpp"
#include "platform/desktop/x11/X11ClipboardHandover.hpp"
#include "platform/desktop/x11/X11InjectionLedger.hpp"
#include "platform/desktop/x11/X11KeyEventPoster.hpp"
#include "platform/desktop/x11/X11KeyboardFocus.hpp"
#include "platform/desktop/x11/X11ModifierTap.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

namespace dictello {

namespace {
void logSettingsFailure(const std::string& line) {
  Logger::logMessage("[Settings] " + line);
}
}  // namespace

// Declared in the order they are made; the pool last, so it is the first to go.
struct LinuxDesktop::Backends {
  explicit Backends(const Options& options)
      : storedDefaults(options.settingsFile
                           ? std::make_unique<platform::QtUserDefaults>(*options.settingsFile,
                                                                        logSettingsFailure)
                           : std::make_unique<platform::QtUserDefaults>(logSettingsFailure)),
        userDefaults(*storedDefaults, mainQueue),
        ledger(std::make_shared<platform::X11InjectionLedger>()),
        modifierTap(mainQueue, ledger, options.modifierTapCalls),
        keyEventPoster(ledger),
        audioInput(options.audioSource),
        microphoneAccess(options.audioSource,
                         [](const std::string& reason) { Logger::logMessage(reason); }),
        accessibilityAccess([](const std::string& reason) { Logger::logMessage(reason); }),
        updater(systemLog),
        keyboardFocus({&platform::QtOwnWindows::isOwnWindow, &platform::QtOwnWindows::menuOpen}) {}

  platform::SystemClock clock;
  platform::QtMainQueue mainQueue;
  std::unique_ptr<platform::QtUserDefaults> storedDefaults;
  platform::ObservableUserDefaults userDefaults;
  platform::SyslogSystemLog systemLog;
  platform::NotificationCenter notificationCenter;
  std::shared_ptr<platform::X11InjectionLedger> ledger;
  platform::X11ModifierTap modifierTap;
  platform::X11KeyEventPoster keyEventPoster;
  platform::QtPasteboard pasteboard;
  platform::PulseAudioInput audioInput;
  platform::PulseMicrophoneAccess microphoneAccess;
  platform::X11AccessibilityAccess accessibilityAccess;
  platform::QtApplication application;
  platform::StandInUpdater updater;
  platform::X11KeyboardFocus keyboardFocus;
  platform::ThreadTaskPool taskPool;
};

LinuxDesktop::LinuxDesktop(const Options& options)
    : backends_(std::make_unique<Backends>(options)) {}

LinuxDesktop::~LinuxDesktop() {
  handOverClipboard();
}

void LinuxDesktop::handOverClipboard() {
  if (handedOver_) return;
  handedOver_ = true;
  using Handover = platform::X11ClipboardHandover;
  // After a restore the clipboard holds the user's contents, served by us: a clipboard
  // manager keeps them once we are gone.
  if (!backends_->pasteboard.ownsContents()) return;
  const Handover::Outcome outcome = Handover::run(
      [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); },
      std::chrono::milliseconds(static_cast<int>(QuitSequence::handoverBound * 1000)));
  switch (outcome) {
    case Handover::Outcome::saved:
    case Handover::Outcome::noManager:
      return;
    case Handover::Outcome::refused:
      Logger::log(
          "[Dictello] Clipboard handover: the clipboard manager did not save the clipboard; its "
          "contents go with Dictello");
      break;
    case Handover::Outcome::noAnswer:
      Logger::log(
          "[Dictello] Clipboard handover: the clipboard manager did not answer within %.0f s; "
          "the clipboard's contents go with Dictello",
          QuitSequence::handoverBound);
      break;
  }
  // While it owns a selection, Qt hands the clipboard over once more as the application is
  // destroyed, and waits up to 5 s for the manager: one that has not answered here (a
  // stopped one) would stretch the quit by those seconds. Nothing is left to save: what Qt
  // owns goes with the process, so it lets go now.
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->ownsClipboard()) clipboard->clear(QClipboard::Clipboard);
  if (clipboard->ownsSelection()) clipboard->clear(QClipboard::Selection);
}

platform::DesktopServices LinuxDesktop::services() {
  auto& b = *backends_;
  return platform::DesktopServices{b.clock,        b.mainQueue,        b.taskPool,
                                   b.userDefaults, b.systemLog,        b.notificationCenter,
                                   b.modifierTap,  b.keyEventPoster,   b.pasteboard,
                                   b.audioInput,   b.microphoneAccess, b.accessibilityAccess,
                                   b.application,  b.updater,          &b.keyboardFocus};
}

}  // namespace dictello
