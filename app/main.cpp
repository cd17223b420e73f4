// Dictello: hold the hotkey, speak, release; the text lands at the cursor.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Composition/QuitSequence.hpp"
#include "app/Composition/SingleInstance.hpp"
#include "app/Composition/TerminationSignals.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Theme/Theme.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"

#include <QApplication>
#include <QMessageBox>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>

namespace {

// A descriptor 0 to 2 that was closed at start would be reused by the next open(), and log
// lines meant for standard error would land in that file: give each one /dev/null instead.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", O_RDWR);
      if (opened > 2) close(opened);
    }
  }
}

// Dictello works on an X11 display only; Qt would abort without one. False, with a message
// that names the display tried, when there is none to open.
bool displayOpens() {
  const std::optional<std::string> name = platform::environmentValue("DISPLAY");
  if (!name || name->empty()) {
    std::fprintf(stderr,
                 "Dictello: no X display to open: DISPLAY is not set. Dictello runs on an X11 "
                 "desktop; start it from an X11 session.\n");
    return false;
  }
  Display* display = XOpenDisplay(name->c_str());
  if (!display) {
    std::fprintf(stderr,
                 "Dictello: cannot open the X display \"%s\" (from DISPLAY). Dictello runs on an "
                 "X11 desktop; check that DISPLAY names a running X server.\n",
                 name->c_str());
    return false;
  }
  XCloseDisplay(display);
  return true;
}

// Whether a relaunch started this process, and the process id of the instance that
// started it when the mark names one; the mark is not passed on to what this starts.
struct RelaunchMark {
  bool relaunched = false;
  std::optional<pid_t> previous;
};
RelaunchMark takeRelaunchMark() {
  RelaunchMark mark;
  if (const auto value = platform::environmentValue(dictello::Relauncher::kRelaunchedVariable)) {
    mark.relaunched = true;
    pid_t pid = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, pid);
    if (error == std::errc() && stop == end && pid > 0) mark.previous = pid;
  }
  unsetenv(dictello::Relauncher::kRelaunchedVariable);
  return mark;
}

// A start behind an instance that began to quit and has not ended within
// SingleInstance::kQuitWaitSeconds: says so in the log, on standard error and in a message
// window (a start from a desktop menu has no terminal), naming the process, and gives 1.
int reportStuckInstance(int argc, char** argv, pid_t holder) {
  const int seconds = static_cast<int>(dictello::SingleInstance::kQuitWaitSeconds);
  // The log holds the run of the instance that stays.
  dictello::Logger::joinCurrentRun();
  dictello::Logger::log(
      "[Dictello] Start abandoned: the running instance (process %d) has been quitting for %d s "
      "without ending, so this one exits",
      static_cast<std::int64_t>(holder), seconds);
  const std::string text =
      "Dictello cannot start: the instance that runs already (process " + std::to_string(holder) +
      ") began to quit " + std::to_string(seconds) +
      " seconds ago and has not ended.\n\nEnd that process (for instance with \"kill -9 " +
      std::to_string(holder) + "\"), then start Dictello again.";
  std::fprintf(stderr, "%s\n", text.c_str());
  QApplication application(argc, argv);
  QApplication::setApplicationName("Dictello");
  QMessageBox box(QMessageBox::Warning, "Dictello", QString::fromStdString(text), QMessageBox::Ok);
  box.setObjectName("stuckInstanceMessage");
  box.exec();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  // A reader that goes away is an error to handle where it happens, not a reason to stop.
  std::signal(SIGPIPE, SIG_IGN);
  if (!displayOpens()) return 1;

  const RelaunchMark relaunch = takeRelaunchMark();
  dictello::SingleInstance instance(dictello::SingleInstance::defaultFolder());
  if (!instance.lock() && instance.lastProblem().empty()) {
    const auto sayWaiting = [] {
      std::fprintf(stderr, "Dictello: waiting for the running instance to quit\n");
    };
    if (!relaunch.relaunched) {
      // An instance that is quitting is waited for, up to SingleInstance::kQuitWaitSeconds:
      // once it has ended, none runs.
      switch (instance.lockOrShowRunning(2, sayWaiting)) {
        case dictello::SingleInstance::Start::shown:
          std::fprintf(stderr, "Dictello is already running: its window is shown.\n");
          return 0;
        case dictello::SingleInstance::Start::running:
          std::fprintf(stderr, "Dictello is already running.\n");
          return 0;
        case dictello::SingleInstance::Start::stillQuitting:
          return reportStuckInstance(argc, argv, *instance.holderStillQuitting());
        case dictello::SingleInstance::Start::locked:
        case dictello::SingleInstance::Start::failed:
          break;
      }
    } else {
      // The instance that relaunched this one ends in a moment: it starts to quit within
      // kRelaunchWaitSeconds, and its quit is waited for up to kQuitWaitSeconds (it may
      // finish a dictation and stop a load or a recognition first).
      sayWaiting();
      if (!instance.lockOnceQuit(relaunch.previous, dictello::Relauncher::kRelaunchWaitSeconds) &&
          instance.lastProblem().empty()) {
        if (const auto stuck = instance.holderStillQuitting()) {
          return reportStuckInstance(argc, argv, *stuck);
        }
        // The log holds the run of the instance that stays.
        dictello::Logger::joinCurrentRun();
        dictello::Logger::log(
            "[Dictello] Relaunch abandoned: the running instance did not quit within %d s, so "
            "it stays and this one exits",
            static_cast<int>(dictello::Relauncher::kRelaunchWaitSeconds));
        std::fprintf(stderr,
                     "Dictello: the running instance did not quit within %d s; it stays and "
                     "this one exits.\n",
                     static_cast<int>(dictello::Relauncher::kRelaunchWaitSeconds));
        return 1;
      }
    }
  }

  // A session's logout, Control-C or a closed terminal quit as the Quit command does. The
  // signals stay caught until main returns: a second one in the middle of the quit or of
  // the handover that follows it must not cut them short. A quit that does not end within
  // its bound ends the process all the same, the engine's last lines written out within it.
  constexpr double drainSeconds =
      std::chrono::duration<double>(korvane::LogConsole::exitDrainBound).count();
  static_assert(drainSeconds < dictello::QuitSequence::processEndBound);
  dictello::TerminationSignals quitSignals(dictello::QuitSequence::processEndBound - drainSeconds);
  int status = 0;
  {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Dictello");
    QApplication::setQuitOnLastWindowClosed(false);
    dictello::Theme::applyApplicationLook(application);

    dictello::KorvaneSpeechEngine engine;
    dictello::LinuxDesktop desktop;
    {
      dictello::DictelloApp app(desktop.services(), engine);
      // Running without the lock (it could not be made) beats not running at all.
      if (!instance.lastProblem().empty()) {
        dictello::Logger::log("[Dictello] Single-instance lock: %@", instance.lastProblem());
      }
      // From the moment a quit starts, a start waits for this instance to end instead of
      // asking it to show its window.
      app.setOnQuitStarted([&instance] { instance.markQuitting(); });
      quitSignals.deliverTo([&app] { app.quit(); });
      if (!quitSignals.lastProblem().empty()) {
        dictello::Logger::log("[Dictello] Signals: %@", quitSignals.lastProblem());
      }
      app.start();
      instance.listen([&app] { app.tray().showMenuBarWindow(); });
      status = QApplication::exec();
      quitSignals.deliverTo(nullptr);
      // Also when the event loop ended otherwise: what follows may take a while, and an
      // instance that waits for this one waits on.
      instance.markQuitting();
      if (!app.endWork()) {
        // A call ignores its stop: the teardown would wait for it (the worker pool joins
        // its threads), and what it touches must stay. The clipboard goes back and over,
        // and the process ends here.
        app.giveClipboardBackNow();
        desktop.handOverClipboard();
        instance.release();
        // std::_Exit skips what exit() runs, the engine's log writing out its last lines.
        korvane::LogConsole::shared().drainFor(korvane::LogConsole::exitDrainBound);
        std::_Exit(status);
      }
    }
    // Nothing of the application runs any more: an instance that waits for this one may
    // start while the clipboard is handed over below.
    instance.release();
  }
  return status;
}
