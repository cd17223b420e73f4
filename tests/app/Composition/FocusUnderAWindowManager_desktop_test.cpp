// The quit sweep: the user dictates into the field of another application and clicks Quit,
// in the window the menu-bar view opens in without a tray, or in the tray's menu, at the
// hotkey's release or some time after the text was recognised. A click there gives that
// window the focus, or has the menu hold the keyboard; either way the text must land in the
// field, and the user's clipboard must come back. The nested desktop is NestedDesktop.hpp's.
//
// Each case clicks Quit once, at the point it names, with bounds that hold on a loaded
// machine. DICTELLO_FOCUS_SWEEP=1 makes each case a sweep: Quit at the release and every
// 30 ms from the result up to 690 ms after it (scripts/focus-sweep runs it and prints the
// counts). The release points wait for the recognition within the quit's own bound, which
// a busy machine can exceed, so they are left to the sweep.
#include "tests/app/Composition/NestedDesktop.hpp"

namespace dictello::desktoptest {
namespace {

struct QuitRun {
  std::string landed;     // what the field gained
  std::string clipboard;  // the clipboard after the application ended
  std::string log;
  bool waited = false;  // the quit waited for the dictation
};

class FocusUnderAWindowManager : public NestedDesktop {
 protected:
  // Clicks Quit where this case clicks it.
  void clickQuit(DictelloApp& app) {
    if (from_ == QuitFrom::noTrayWindow) {
      QWidget* window = app.tray().fallbackWindow();
      ASSERT_NE(window, nullptr);
      QAbstractButton* quit = testsupport::visibleButton(window, "quitButton");
      ASSERT_NE(quit, nullptr);
      const QPoint at = quit->mapToGlobal(quit->rect().center());
      pointer_->click(at.x(), at.y());
      return;
    }
    const QRect icon = app.tray().trayIcon().geometry();
    ASSERT_FALSE(icon.isEmpty());
    QMenu& menu = app.tray().contextMenu();
    pointer_->click(icon.center().x(), icon.center().y(), 3);
    ASSERT_TRUE(processEventsUntil([&] { return menu.isVisible(); }, 30))
        << "the tray's menu did not open";
    QAction* quit = nullptr;
    for (QAction* action : menu.actions()) {
      if (action->text() == "Quit") quit = action;
    }
    ASSERT_NE(quit, nullptr);
    // The menu takes its place after showing: click where the item is then.
    processEventsFor(0.05);
    const QPoint at = menu.mapToGlobal(menu.actionGeometry(quit).center());
    pointer_->click(at.x(), at.y());
  }

  // One run of the application: a dictation of "hello world", and Quit `afterResult`
  // seconds after the text was recognised (at the key's release when nothing).
  QuitRun dictateAndQuit(std::optional<double> afterResult, const char* screenshot = nullptr) {
    QuitRun run;
    Logger::startNewRunForTesting();
    const std::string before = field();
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      if (!startAndDictate(app, from_ == QuitFrom::noTrayWindow)) return run;
      if (afterResult) {
        EXPECT_TRUE(processEventsUntil(
            [&] { return app.appState().lastTranscription() == "hello world"; }, 120))
            << log();
        if (*afterResult > 0) processEventsFor(*afterResult);
      }
      clickQuit(app);
      if (screenshot) {
        processEventsFor(0.1);
        viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), screenshot);
      }
      EXPECT_TRUE(processEventsUntil([&] { return whole.application.terminated; },
                                     QuitSequence::dictationBound + 30))
          << log();
    }  // the rest of main's teardown
    // The field's process writes its text once the paste reached it.
    processEventsUntil([&] { return field() != before; }, 10);
    const std::string after = field();
    run.landed = insertedText(before, after, "hello world");
    run.clipboard = QApplication::clipboard()->text().toStdString();
    run.log = log();
    run.waited =
        run.log.find("[Dictello] Quit: finishing the dictation first") != std::string::npos;
    return run;
  }

  void sweep(const char* name, double single) {
    int landed = 0, clipboardBack = 0, total = 0;
    bool first = true;
    for (const auto& at : points(single)) {
      const std::string label =
          at ? "Quit " + std::to_string(static_cast<int>(*at * 1000 + 0.5)) + " ms after the result"
             : std::string("Quit at the release");
      SCOPED_TRACE(label);
      QuitRun run = dictateAndQuit(at, first ? name : nullptr);
      first = false;
      ++total;
      landed += run.landed == "hello world";
      clipboardBack += run.clipboard == "the user's clipboard";
      EXPECT_EQ(run.landed, "hello world") << run.log;
      EXPECT_EQ(run.clipboard, "the user's clipboard") << run.log;
      EXPECT_EQ(run.log.find("Paste not posted"), std::string::npos) << run.log;
      if (HasFatalFailure()) return;
    }
    std::printf("%s: the text landed %d of %d times; the clipboard came back %d of %d times\n",
                name, landed, total, clipboardBack, total);
  }
};

TEST_F(FocusUnderAWindowManager, QuitInTheNoTrayWindowAfterSpeakingPastesIntoTheUsersField) {
  start(QuitFrom::noTrayWindow);
  if (IsSkipped() || HasFatalFailure()) return;
  // About the paste, due 0.15 s after the result: the click takes the focus then.
  sweep("focus-quit-no-tray-window", 0.12);
}

TEST_F(FocusUnderAWindowManager, QuitInTheTrayMenuAfterSpeakingPastesIntoTheUsersField) {
  start(QuitFrom::trayMenu);
  if (IsSkipped() || HasFatalFailure()) return;
  // At the result: the menu holds the keyboard when the paste is due.
  sweep("focus-quit-tray-menu", 0.0);
}

// A target that handles its Control+V late, as a busy application does: it reads the
// clipboard 700 ms after the stroke, past the restore delay. The text must land all the
// same, and the user's clipboard come back after it, also while a clipboard manager
// (parcellite) fetches each new contents as it appears.
const std::vector<std::string> kSlowTarget{"--paste-late", "700"};
// Quit while the restore waits for the target's late fetch (the sweep adds the rest).
constexpr double kSlowTargetQuit = 0.69;

TEST_F(FocusUnderAWindowManager, ASlowTargetGetsTheTextAndThenTheClipboardComesBack) {
  targetOptions_ = kSlowTarget;
  start(QuitFrom::noTrayWindow);
  if (IsSkipped() || HasFatalFailure()) return;
  sweep("slow-target", kSlowTargetQuit);
}

TEST_F(FocusUnderAWindowManager, ASlowTargetGetsTheTextWhileAClipboardManagerRuns) {
  targetOptions_ = kSlowTarget;
  withClipboardManager_ = true;
  start(QuitFrom::noTrayWindow);
  if (IsSkipped() || HasFatalFailure()) return;
  sweep("slow-target-clipboard-manager", kSlowTargetQuit);
  EXPECT_FALSE(clipboardManager_->hasEnded()) << clipboardManager_->errorOutput();
  // The manager fetched the dictated text too. It writes its history file in its own time,
  // which on a loaded machine can come after the last dictation's quit.
  const auto history = home_ / ".local" / "share" / "parcellite" / "history";
  const auto inHistory = [&] {
    std::error_code error;
    return std::filesystem::exists(history, error) &&
           testsupport::readFile(history).find("hello world") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::ProcessUnderTest::waitUntil(inHistory, 10.0))
      << testsupport::readFile(history);
}

}  // namespace
}  // namespace dictello::desktoptest
