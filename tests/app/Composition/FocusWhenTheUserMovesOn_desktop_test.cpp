// The user moves on to another application while the text is recognised, on the nested
// desktop of NestedDesktop.hpp.
//
// The user dictates into the field, then, once the key is up and while the text is
// recognised, clicks into the field of a second application. The focus stays there:
// nothing is typed into either field, the text is on the clipboard, the log says why and
// the overlay says the text was not pasted. The recognition is made slow (over a second on
// an idle machine) so that each click lands before the paste. DICTELLO_FOCUS_SWEEP=1 clicks
// at the release and every 30 ms up to 690 ms after it; else once, 0.2 s after it.
#include "tests/app/Composition/NestedDesktop.hpp"

namespace dictello::desktoptest {
namespace {

struct MovedOnRun {
  bool clickedBeforeTheResult = false;
  std::string focused;  // the title of the window with the focus at the end
  std::string inTarget;
  std::string inOther;
  std::string clipboard;  // as the application left it, before it ended
  bool noticeShown = false;
  std::string log;
};

class FocusWhenTheUserMovesOn : public NestedDesktop {
 protected:
  static constexpr const char* kOtherTitle = "Other application";

  void startWithAnotherApplication() {
    // 60 products of a few ms each or more: the recognition outlasts the one click of a
    // plain run on a loaded machine too. The sweep clicks up to 690 ms after the release,
    // which an idle machine's recognition has passed by then: four times as many there.
    const bool sweeps = platform::environmentValue("DICTELLO_FOCUS_SWEEP").value_or("") == "1";
    forge::ToneSetOptions slow;
    slow.fault = forge::Fault::slowPrediction(sweeps ? 240 : 60);
    tones_ = forge::ToneSet(slow);
    start(QuitFrom::noTrayWindow);
    if (IsSkipped() || HasFatalFailure()) return;
    otherFile_ = home_ / "other-field.txt";
    other_ = std::make_unique<testsupport::ChildProcess>(
        DICTELLO_PASTE_TARGET,
        std::vector<std::string>{"paste-target", "--at", "40,330", "--title", kOtherTitle,
                                 otherFile_.string()},
        std::map<std::string, std::string>{
            {"DISPLAY", nested_->displayName()},
            {"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", platform::environmentValue("XDG_RUNTIME_DIR").value_or("/tmp")},
            {"QT_QPA_PLATFORM", "xcb"}},
        home_.path());
    ASSERT_TRUE(processEventsUntil([&] { return focusedTitle(display_) == kOtherTitle; }, 30))
        << "the other application never had the focus: " << other_->errorOutput();
  }

  void TearDown() override {
    other_.reset();
    NestedDesktop::TearDown();
  }

  static DictationOverlayView* overlayCard() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "overlay") {
        return widget->findChild<DictationOverlayView*>("overlay.card");
      }
    }
    return nullptr;
  }

  MovedOnRun dictateAndMoveOn(double afterRelease) {
    MovedOnRun run;
    Logger::startNewRunForTesting();
    const std::string before = field();
    const std::string otherBefore = testsupport::readFile(otherFile_);
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      if (!startAndDictate(app, true)) return run;
      if (afterRelease > 0) processEventsFor(afterRelease);
      run.clickedBeforeTheResult = app.appState().lastTranscription().empty();
      const auto other = centreOfWindowTitled(display_, DefaultRootWindow(display_), kOtherTitle);
      EXPECT_TRUE(other.has_value());
      if (other) pointer_->click(other->x(), other->y());
      EXPECT_TRUE(processEventsUntil(
          [&] { return app.appState().lastTranscription() == "hello world"; }, 60))
          << log();
      // The paste is given up within the focus's bound after the result, or lands.
      DictationOverlayView* card = overlayCard();
      EXPECT_NE(card, nullptr);
      processEventsUntil(
          [&] {
            return (card && card->noticeTitle() == "NOT PASTED") || field() != before ||
                   testsupport::readFile(otherFile_) != otherBefore;
          },
          TextInjectionService::focusReturnBound + 10);
      run.noticeShown = card && card->noticeTitle() == "NOT PASTED";
      // Anything typed late would show by now.
      processEventsFor(0.5);
      run.focused = focusedTitle(display_);
      run.clipboard = QApplication::clipboard()->text().toStdString();
      run.log = log();
    }
    run.inTarget = insertedText(before, field(), "hello world");
    run.inOther = insertedText(otherBefore, testsupport::readFile(otherFile_), "hello world");
    return run;
  }

  std::vector<double> clickPoints() const {
    if (!fullSweep_) return {0.2};
    std::vector<double> at;
    for (int ms = 0; ms <= 690; ms += 30) at.push_back(ms / 1000.0);
    return at;
  }

  std::filesystem::path otherFile_;
  std::unique_ptr<testsupport::ChildProcess> other_;
};

TEST_F(FocusWhenTheUserMovesOn,
       AClickIntoAnotherApplicationDuringTheRecognitionKeepsTheFocusThere) {
  startWithAnotherApplication();
  if (IsSkipped() || HasFatalFailure()) return;
  int stayed = 0, onTheClipboard = 0, untouched = 0, told = 0, total = 0;
  for (double at : clickPoints()) {
    SCOPED_TRACE("clicked " + std::to_string(static_cast<int>(at * 1000 + 0.5)) +
                 " ms after the release");
    const MovedOnRun run = dictateAndMoveOn(at);
    ++total;
    stayed += run.focused == kOtherTitle;
    onTheClipboard += run.clipboard == "hello world";
    untouched += run.inTarget.empty() && run.inOther.empty();
    told += run.noticeShown;
    EXPECT_TRUE(run.clickedBeforeTheResult) << "the recognition was too fast for this check";
    EXPECT_EQ(run.focused, kOtherTitle) << run.log;
    EXPECT_EQ(run.inOther, "") << run.log;
    EXPECT_EQ(run.inTarget, "") << run.log;
    EXPECT_EQ(run.clipboard, "hello world") << run.log;
    EXPECT_TRUE(run.noticeShown) << run.log;
    EXPECT_NE(run.log.find("[TextInjection] Paste not posted: the focus is on another "
                           "application's window"),
              std::string::npos)
        << run.log;
    if (HasFatalFailure()) return;
  }
  std::printf(
      "focus-other-application: the focus stayed %d of %d times; the text was on the clipboard "
      "%d of %d times; no field got text %d of %d times; the notice showed %d of %d times\n",
      stayed, total, onTheClipboard, total, untouched, total, told, total);
}

}  // namespace
}  // namespace dictello::desktoptest
