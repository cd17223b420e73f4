// The warm-up step on the fake desktop with the scripted service on real threads.
// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Views/Onboarding/WarmupView.hpp"

#include "app/Models/AppState.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "app/Theme/Theme.hpp"
#include "app/ViewSupport/OnboardingHost.hpp"
#include "engine/DownloadUtils.hpp"
#include "platform/desktop/system/ThreadTaskPool.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/ScriptedSpeechEngine.hpp"
#include "tests/support/ModelFolder.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace dictello {
namespace {

using testsupport::Gate;
using testsupport::ScriptedTranscriptionService;
using Report = ScriptedTranscriptionService::Report;
using Panel = Warmup::Panel;

// The application's side of onboarding, recording what the step asks of it.
class RecordingHost final : public OnboardingHost {
 public:
  // The AppState reads and writes through the defaults it is given; the fixture passes the fake
  // desktop's store, the same one the scripted service and the view read.
  explicit RecordingHost(platform::UserDefaults& defaults) : state(defaults) {}

  // Counts the call, marks onboarding complete and try-it off, then runs the setup hook. The
  // success test expects completions to stay at 0, so the view reaches finishOnboardingSetup
  // directly and never through this method.
  void completeOnboarding() override {
    ++completions;
    state.setIsOnboardingComplete(true);
    state.setIsInTryItMode(false);
    finishOnboardingSetup();
  }
  // Records whether onboarding was already complete when setup ran. The success test expects
  // false, which holds only if the view calls this before it marks onboarding complete.
  void finishOnboardingSetup() override {
    ++setups;
    // The delegate finishes its setup before onboarding is recorded complete.
    completeWhenSetUp = state.isOnboardingComplete();
  }
  AppState& appState() override { return state; }

  AppState state;
  // Counters and a flag that the tests read back to learn which host calls the step made and in
  // what order.
  int completions = 0;
  int setups = 0;
  bool completeWhenSetUp = false;
};

// The task pool on real threads, counting the jobs that have run to their end.
class CountingPool final : public platform::TaskPool {
 public:
  // Counts the job before handing it to the real threads and counts it again after it returns, so
  // idle() turns true only once every spawned job has run to its end.
  void spawn(std::function<void()> job) override {
    ++spawned_;
    threads_.spawn([this, job = std::move(job)] {
      job();
      ++finished_;
    });
  }
  // The two counters only grow, and a job is counted as spawned before it can finish. Tests and
  // destructors pump until this holds, so that no load thread is still working when the view or
  // the service goes away.
  bool idle() const { return finished_ == spawned_; }

 private:
  std::atomic<int> spawned_{0};
  std::atomic<int> finished_{0};
  // Declared after the counters, so it is destroyed before them while the jobs it runs still
  // increment finished_.
  platform::ThreadTaskPool threads_;
};

// Makes sure a QApplication exists and the application theme is applied before any widget is
// built.
class WarmupViewTest : public ::testing::Test {
 protected:
  WarmupViewTest() {
    testsupport::widgetApplication();
    Theme::applyApplicationLook(*qApp);
  }
  // The body runs before any member is destroyed. It drops the view first and then settles, so
  // deferred deletes and queued main-queue work run while the desktop, service, host and pool
  // still exist.
  ~WarmupViewTest() override {
    view.reset();
    settle();
  }

  // Takes every entry from the fake desktop except the one after the main queue, which becomes the
  // counting pool. Loads therefore run on real threads, and tests can wait for them to end.
  platform::DesktopServices services() {
    platform::DesktopServices s = desktop.services();
    return platform::DesktopServices{s.clock,        s.mainQueue,        pool,
                                     s.userDefaults, s.systemLog,        s.notificationCenter,
                                     s.modifierTap,  s.keyEventPoster,   s.pasteboard,
                                     s.audioInput,   s.microphoneAccess, s.accessibilityAccess,
                                     s.application,  s.updater};
  }

  // Replaces any earlier view, which is why the case loops can call it again. With withHost false
  // the step gets a null host, and each press of the ready button bumps readyPresses. The size and
  // the settle give a laid-out, shown view before any assertion runs.
  void makeView(bool withHost = true) {
    view = std::make_unique<WarmupView>(service, services(), withHost ? &host : nullptr,
                                        [this] { ++readyPresses; });
    view->resize(480, 400);
    view->show();
    settle();
  }

  // Runs the main queue and Qt's own events until the condition holds (the load's
  // threads report at their own pace).
  template <class F>
  void pumpUntil(F condition) {
    // There is no time limit, so a condition that never becomes true hangs the test. Yielding
    // gives the load threads a turn between rounds.
    for (;;) {
      settle();
      if (condition()) return;
      std::this_thread::yield();
    }
  }
  // Three rounds let work queued by one round run in the next. Each round advances the fake main
  // queue by one second, flushes deferred deletes and processes Qt's pending events.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      desktop.mainQueue.advance(1.0);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  template <class T = QWidget>
  T* find(const char* name) {
    return view->findChild<T*>(QString::fromLatin1(name));
  }
  // A left press on a painted control, where it takes its clicks.
  void tap(const char* name, QPoint at = QPoint(5, 5)) {
    QWidget* target = find(name);
    // Inside a void helper, ASSERT_NE returns from this helper only; the calling test carries on
    // after recording the failure.
    ASSERT_NE(target, nullptr) << name;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(target->mapToGlobal(at)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    settle();
  }
  void click(const char* name) {
    auto* button = find<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
    settle();
  }
  // Returns an empty string both for a missing label and for one hidden within the view, so the
  // tests read a hidden label, such as microphoneDenied before a refusal, as "".
  std::string label(const char* name) {
    auto* l = find<QLabel>(name);
    return l != nullptr && l->isVisibleTo(view.get()) ? l->text().toStdString() : "";
  }
  // Every text the step shows.
  std::vector<std::string> shownTexts() {
    std::vector<std::string> texts;
    for (QLabel* l : view->findChildren<QLabel*>()) {
      if (l->isVisibleTo(view.get())) texts.push_back(l->text().toStdString());
    }
    return texts;
  }

  // With access already authorized, the step opens straight on the model choice, skipping the
  // microphone panel.
  void toModelChoice() {
    desktop.microphoneAccess.setStatus(platform::MicrophoneAuthorization::authorized);
    makeView();
    ASSERT_EQ(view->panel(), Panel::modelChoice);
  }

  // Paints at a device-pixel ratio of 2 onto the theme background, so a 480x400 view gives a
  // 960x800 image. The result is whatever savePng returns for the "warmup-" name.
  std::string render(const std::string& name) {
    settle();
    QImage image(view->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Theme::background());
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return viewtest::savePng(image, "warmup-" + name);
  }

  // Declaration order matters: service and host are built over the desktop's user defaults, so the
  // desktop comes first. The view is declared last, so it is destroyed first.
  platform::FakeDesktop desktop;
  ScriptedTranscriptionService service{desktop.userDefaults};
  RecordingHost host{desktop.userDefaults};
  CountingPool pool;
  std::unique_ptr<WarmupView> view;
  int readyPresses = 0;
};

TEST_F(WarmupViewTest, TheMicrophonePanelShowsUntilAccessIsGranted) {
  struct Case {
    platform::MicrophoneAuthorization status;
    Panel panel;
  };
  using A = platform::MicrophoneAuthorization;
  // Each status gets a fresh view. Only authorized moves past the microphone panel; not
  // determined, denied and restricted all stay on it.
  for (const Case& c :
       {Case{A::authorized, Panel::modelChoice}, Case{A::notDetermined, Panel::microphone},
        Case{A::denied, Panel::microphone}, Case{A::restricted, Panel::microphone}}) {
    // Traces the status as an integer, so a failure names the case.
    SCOPED_TRACE(int(c.status));
    desktop.microphoneAccess.setStatus(c.status);
    makeView();
    EXPECT_EQ(view->panel(), c.panel);
  }
  render("microphone");
}

TEST_F(WarmupViewTest, ARefusedRequestSaysSoAndAGrantMovesOn) {
  // With no automatic answer, the access request stays pending until answerPending supplies the
  // result, so the panel can be checked between the request and the answer.
  desktop.microphoneAccess.setStatus(platform::MicrophoneAuthorization::denied);
  desktop.microphoneAccess.setAutomaticAnswer(std::nullopt);
  makeView();
  // The refusal text is hidden before any request, even though the status is already denied.
  EXPECT_EQ(label("microphoneDenied"), "");

  click("allowMicrophoneButton");
  // Asking for access switches the application to the regular activation policy and activates it
  // exactly once.
  EXPECT_EQ(desktop.application.policyHistory().back(), platform::ActivationPolicy::regular);
  EXPECT_EQ(desktop.application.activationCount(), 1u);
  desktop.microphoneAccess.answerPending(false);
  settle();
  EXPECT_EQ(view->panel(), Panel::microphone);
  EXPECT_EQ(label("microphoneDenied"), "MICROPHONE DENIED");
  EXPECT_EQ(label("microphoneDeniedDetail"),
            "Enable the microphone in the system's sound settings");
  render("microphone-denied");

  // A second request after a refusal is allowed, and granting it moves the step on to the model
  // choice.
  click("allowMicrophoneButton");
  desktop.microphoneAccess.answerPending(true);
  settle();
  EXPECT_EQ(view->panel(), Panel::modelChoice);
}

TEST_F(WarmupViewTest, NoSoundServerAndNoCaptureSourceAreToldApartFromARefusal) {
  using Kind = platform::MicrophoneProblem::Kind;
  struct Case {
    const char* name;
    std::optional<platform::MicrophoneProblem> problem;
    const char* title;
    const char* detail;
  };
  // Each kind of problem gets its own title and detail. A refusal and an answer with no problem
  // attached both fall back to the same refusal text.
  const Case cases[] = {
      {"no-sound-server",
       platform::MicrophoneProblem{Kind::soundServerUnreachable, "unix:/nowhere",
                                   "Connection refused"},
       "NO SOUND SERVER", "Check that the sound server (PulseAudio or PipeWire) is running"},
      {"no-capture-source",
       platform::MicrophoneProblem{Kind::noCaptureSource, {}, "no default source"}, "NO MICROPHONE",
       "Connect one, or choose an input device in the system's sound settings"},
      {"refused", platform::MicrophoneProblem{Kind::refused, {}, "Access denied"},
       "MICROPHONE DENIED", "Enable the microphone in the system's sound settings"},
      {"no-reason", std::nullopt, "MICROPHONE DENIED",
       "Enable the microphone in the system's sound settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.microphoneAccess.setStatus(platform::MicrophoneAuthorization::denied);
    desktop.microphoneAccess.setAutomaticAnswer(false);
    desktop.microphoneAccess.setProblem(c.problem);
    makeView();
    click("allowMicrophoneButton");
    EXPECT_EQ(view->panel(), Panel::microphone);
    EXPECT_EQ(label("microphoneDenied"), c.title);
    EXPECT_EQ(label("microphoneDeniedDetail"), c.detail);
    const QLabel* detail = find<QLabel>("microphoneDeniedDetail");
    // The right edge of the detail label, mapped into the view, must not pass the view's width, so
    // a long detail wraps instead of running off the panel.
    EXPECT_LE(detail->mapTo(view.get(), QPoint(detail->width(), 0)).x(), view->width());
    render(std::string("microphone-") + c.name);
  }
}

TEST_F(WarmupViewTest, ASuccessfulPreparationReportsInOrderThenCompletesOnboardingIntoTryIt) {
  toModelChoice();
  // Taps at (300, 20), a point inside that model's card, to select it.
  tap("modelCard-parakeet-v3", QPoint(300, 20));
  EXPECT_EQ(view->selectedModel(), AsrModelInfo::v3);
  render("model-choice");

  auto end = std::make_shared<Gate>();
  auto start = std::make_shared<Gate>();
  // The entries are the load's reports, no error, a gate held before the reports, and a gate held
  // after every report but before the load ends.
  service.push(
      {ScriptedTranscriptionService::fullLoad(AsrModelInfo::v3, false), std::nullopt, start, end});
  click("downloadButton");
  // The choice is stored before the load starts: the load asks for it.
  EXPECT_EQ(AsrModelInfo::activeModel(desktop.userDefaults), AsrModelInfo::v3);
  EXPECT_EQ(view->panel(), Panel::preparation);
  EXPECT_EQ(label("statusLabel"), "PREPARING");
  EXPECT_EQ(label("percentLabel"), "0%");
  // Blocks the test until the load thread reaches the start gate, then lets the reports flow.
  start->waitForArrivals(1);
  start->open();

  end->waitForArrivals(1);
  settle();
  // Every report is in before the end step: the last status and the full bar.
  EXPECT_EQ(view->panel(), Panel::preparation);
  EXPECT_EQ(label("statusLabel"), "READY");
  EXPECT_EQ(label("detailLabel"), "Hold Right Alt to dictate");
  EXPECT_EQ(label("percentLabel"), "100%");
  // While the end gate is shut, the host has been asked nothing, even though the panel already
  // shows READY at 100%.
  EXPECT_EQ(host.setups, 0);
  end->open();
  // Once the end gate opens, the load finishes on its thread and reports back through the main
  // queue, so the test pumps until the view sees it.
  pumpUntil([&] { return view->modelReady(); });

  ASSERT_EQ(service.calls().size(), 1u);
  EXPECT_EQ(service.calls()[0].model, AsrModelInfo::v3);
  EXPECT_EQ(view->panel(), Panel::tryIt);
  EXPECT_EQ(host.setups, 1);
  // Setup ran while onboarding was still incomplete, and the flag was set afterwards;
  // completeOnboarding itself was never called.
  EXPECT_FALSE(host.completeWhenSetUp);
  EXPECT_TRUE(host.state.isOnboardingComplete());
  EXPECT_TRUE(host.state.isInTryItMode());
  EXPECT_EQ(find("failureLabel"), nullptr);
  EXPECT_EQ(find("tryAgainButton"), nullptr);
  EXPECT_EQ(host.completions, 0);
  render("try-it");
}

TEST_F(WarmupViewTest, ThePreparationPanelFollowsEveryReport) {
  toModelChoice();
  auto end = std::make_shared<Gate>();
  // There is no start gate, so the reports run straight away. The progress of 0.423 shows as 42%.
  service.push({{Report::text("DOWNLOADING PARAKEET V2"), Report::progress(0.423)},
                std::nullopt,
                nullptr,
                end});
  click("downloadButton");
  end->waitForArrivals(1);
  settle();
  EXPECT_EQ(label("statusLabel"), "DOWNLOADING PARAKEET V2");
  EXPECT_EQ(label("detailLabel"), "One-time download");
  EXPECT_EQ(label("percentLabel"), "42%");
  render("preparation");
  end->open();
  pumpUntil([&] { return view->modelReady(); });
}

// A download fetches the checkpoint, prepares the set from it, then loads it: the detail
// line says each step, and neither the bar nor the step goes back, whatever comes.
TEST_F(WarmupViewTest, ThePreparationPanelSaysEachStepAndItsBarNeverGoesBack) {
  using Step = ModelLoadStep;
  struct Stage {
    const char* name;
    std::vector<Report> reports;
    const char* status;
    const char* detail;
    const char* percent;
  };
  // Traced: the download reaches 30%. The preparing step, from 0.2 to 0.45, shows 45%. The loading
  // step's 0.25 would go back, so 45% stays. In loading-again, 0.8 lifts the bar to 80%, and the
  // later 0.5, with no step given, leaves both 80% and the loading detail in place.
  const Stage stages[] = {
      {"downloading",
       {Report::progress(0.1), Report::progress(0.3)},
       "DOWNLOADING PARAKEET V2",
       "One-time download",
       "30%"},
      {"preparing",
       {Report::progress(0.2, Step::preparing), Report::progress(0.45, Step::preparing)},
       "PREPARING PARAKEET V2",
       "Preparing the model...",
       "45%"},
      {"loading",
       {Report::progress(0.25, Step::loading)},
       "LOADING PARAKEET V2",
       "Loading...",
       "45%"},
      // Each of the loader's calls starts from its own beginning.
      {"loading-again",
       {Report::progress(0.8, Step::loading), Report::progress(0.5)},
       "LOADING PARAKEET V2",
       "Loading...",
       "80%"},
  };
  // The script opens with the status text. appendStage adds each stage's reports followed by a
  // gate that the loop waits on and then opens.
  ScriptedTranscriptionService::Script script{{Report::text("DOWNLOADING PARAKEET V2")}};
  std::vector<std::shared_ptr<Gate>> pauses;
  for (const Stage& stage : stages)
    pauses.push_back(ScriptedTranscriptionService::appendStage(script, stage.reports));
  toModelChoice();
  service.push(script);
  click("downloadButton");
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    SCOPED_TRACE(stages[i].name);
    // Each pause is reached only after that stage's reports are sent, so the labels read after
    // settling show the stage's end state.
    pauses[i]->waitForArrivals(1);
    settle();
    EXPECT_EQ(label("statusLabel"), stages[i].status);
    EXPECT_EQ(label("detailLabel"), stages[i].detail);
    EXPECT_EQ(label("percentLabel"), stages[i].percent);
    render(std::string("step-") + stages[i].name);
    pauses[i]->open();
  }
  pumpUntil([&] { return view->modelReady(); });
}

TEST_F(WarmupViewTest, AFailureIsSaidHonestlyAndTryAgainRunsTheLoadAgain) {
  toModelChoice();
  const std::string error = "The Internet connection appears to be offline.";
  // The second entry is the error the load ends with, after its two reports.
  service.push({{Report::text("DOWNLOADING PARAKEET V2"), Report::progress(0.1)}, error});
  click("downloadButton");
  pumpUntil([&] { return view->modelReady(); });

  // A failed load still lands on the try-it panel, showing the failure with both Try Again and Get
  // Started. Setup is not run, and onboarding stays incomplete.
  EXPECT_EQ(view->panel(), Panel::tryIt);
  EXPECT_EQ(label("failureLabel"), "Setup failed: " + error);
  ASSERT_NE(find("tryAgainButton"), nullptr);
  ASSERT_NE(find("getStartedButton"), nullptr);
  for (const std::string& text : shownTexts())
    EXPECT_EQ(text.find("SETUP COMPLETE"), std::string::npos);
  EXPECT_EQ(host.setups, 0);
  EXPECT_FALSE(host.state.isOnboardingComplete());
  // The practice box is on screen: a dictation goes there, not into another application.
  EXPECT_TRUE(host.state.isInTryItMode());
  render("try-it-failed");

  auto start = std::make_shared<Gate>();
  // The retry has a start gate but no end gate. The preparation panel and the try-it mode check
  // are read while the load is held.
  service.push({ScriptedTranscriptionService::fullLoad(AsrModelInfo::v2, false), std::nullopt,
                start, nullptr});
  click("tryAgainButton");
  EXPECT_EQ(view->panel(), Panel::preparation);
  EXPECT_EQ(label("statusLabel"), "PREPARING");
  EXPECT_EQ(label("percentLabel"), "0%");
  EXPECT_FALSE(host.state.isInTryItMode());
  start->open();
  pumpUntil([&] { return view->modelReady(); });

  // One call for the failed load and one for the retry; only the second completes onboarding.
  EXPECT_EQ(service.calls().size(), 2u);
  EXPECT_EQ(view->panel(), Panel::tryIt);
  EXPECT_EQ(find("failureLabel"), nullptr);
  EXPECT_TRUE(host.state.isOnboardingComplete());
  EXPECT_TRUE(host.state.isInTryItMode());
}

// The step on the real transcription service, over a scripted engine and a model store
// in a temporary home.
class WarmupOnTheServiceTest : public WarmupViewTest {
 protected:
  // The body runs before this class's members are destroyed. It waits for the real service's jobs
  // and drops the view, which is built over transcription, while the engine and service still
  // exist.
  ~WarmupOnTheServiceTest() override {
    pumpUntil([&] { return pool.idle(); });
    view.reset();
    settle();
  }
  void makeViewOnTheService() {
    desktop.microphoneAccess.setStatus(platform::MicrophoneAuthorization::authorized);
    // Same as makeView, but over the real TranscriptionService, with microphone access authorized
    // and an empty ready callback.
    view = std::make_unique<WarmupView>(transcription, services(), &host, [] {});
    view->resize(480, 400);
    view->show();
    settle();
  }

  // The sandbox is declared first, so it exists before the engine and the service that log into
  // it. transcription follows the engine because it is built over it.
  testing::LogSandbox sandbox;
  testing::ScriptedSpeechEngine engine;
  TranscriptionService transcription{engine, desktop.userDefaults, desktop.clock};
};

// A download that broke off leaves the folder with the engine's unfinished mark: Try Again
// says it downloads, as it does, not that it loads from the cache.
TEST_F(WarmupOnTheServiceTest, TryAgainAfterABrokenDownloadSaysItDownloads) {
  makeViewOnTheService();
  const AsrModelInfo v2 = AsrModelInfo::v2;
  // The failed download leaves a model folder in place with the engine's unfinished marker, then
  // throws a network error.
  engine.onDownload = [&](korvane::AsrModelVersion) {
    testsupport::placeModelFolder(v2);
    testsupport::writeFile(korvane::DownloadUtils::unfinishedDownloadMarker(v2.modelDirectory()),
                           "");
    throw korvane::AsrModelsError::downloadFailed("The network connection was lost.");
  };
  click("downloadButton");
  pumpUntil([&] { return view->modelReady(); });
  ASSERT_NE(find("tryAgainButton"), nullptr);
  // With the marker present, the model does not count as downloaded, even though its folder
  // exists.
  EXPECT_FALSE(v2.isDownloaded());

  Gate download;
  // The retried download stops at this gate until opened, so the status can be read mid-download.
  engine.onDownload = [&](korvane::AsrModelVersion) { download.pass(); };
  click("tryAgainButton");
  download.waitForArrivals(1);
  settle();
  EXPECT_EQ(label("statusLabel"), "DOWNLOADING PARAKEET V2");
  EXPECT_EQ(label("detailLabel"), "One-time download");
  render("try-again-downloading");
  download.open();
  pumpUntil([&] { return view->modelReady(); });
  EXPECT_EQ(find("tryAgainButton"), nullptr);
  EXPECT_EQ(transcription.currentModel(), v2);
}

// What the engine says of a failed import or a full disk reaches the try-it panel whole,
// wrapped within the panel, and the log.
TEST_F(WarmupOnTheServiceTest, AFailedPreparationNamesItsCauseOnScreenAndInTheLog) {
  struct Case {
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {"import",
       "The model could not be prepared: the checkpoint's config names attention "
       "'rel_pos_local_attn', which this importer does not build"},
      {"disk",
       "Not enough disk space in /home/user/.local/share/Korvane/Models: 5.1 GB are "
       "needed, 1.2 GB are free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One download progress report comes before the engine throws, so the failure comes from
    // within a started download.
    engine.progressReports = {{0.3, ModelLoadStep::downloading}};
    engine.onDownload = [&](korvane::AsrModelVersion) {
      throw platform::Error("KorvaneImport", 1, c.description);
    };
    makeViewOnTheService();
    click("downloadButton");
    pumpUntil([&] { return view->modelReady(); });

    // The try-it panel shows the engine's whole description after the "Setup failed: " prefix.
    EXPECT_EQ(label("failureLabel"), std::string("Setup failed: ") + c.description);
    const auto* failure = find<QLabel>("failureLabel");
    ASSERT_NE(failure, nullptr);
    EXPECT_LE(failure->mapTo(view.get(), QPoint(failure->width(), 0)).x(), view->width());
    // The label must be at least as tall as its text needs at its width; a shorter label would cut
    // off wrapped lines.
    EXPECT_GE(failure->height(), failure->heightForWidth(failure->width())) << "clipped";
    // The same description must appear as one whole line in the sandboxed system log.
    const auto lines = sandbox.systemLog.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("[Transcription] Model load failed: ") + c.description),
              lines.end());
    render(std::string("try-it-failed-") + c.name);
    // Waits for the failed load's job to end before the next case builds a new view.
    pumpUntil([&] { return pool.idle(); });
  }
}

TEST_F(WarmupViewTest, AWindowClosedMidLoadStillCompletesOnboardingButLeavesTryItOff) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    bool complete;
  };
  for (const Case& c : {Case{"success", std::nullopt, true}, Case{"failure", "offline", false}}) {
    SCOPED_TRACE(c.name);
    // The success case marks onboarding complete, so each case starts from an incomplete state.
    host.state.setIsOnboardingComplete(false);
    toModelChoice();
    auto end = std::make_shared<Gate>();
    service.push({{Report::text("LOADING MODEL"), Report::progress(0.6)}, c.failure, nullptr, end});
    click("downloadButton");
    end->waitForArrivals(1);
    // The view is destroyed while the load thread is held at the end gate, after all its reports.
    view.reset();  // the onboarding window closes
    end->open();
    pumpUntil([&] { return pool.idle(); });
    settle();
    // With no view left, a successful load still completes onboarding and a failed one does not.
    // Try-it mode stays off either way, and the main queue drops no exceptions.
    EXPECT_EQ(host.state.isOnboardingComplete(), c.complete);
    EXPECT_FALSE(host.state.isInTryItMode());
    EXPECT_EQ(desktop.mainQueue.droppedExceptions(), 0u);
  }
}

// Try-it mode follows the panel's presence on screen: it turns off when the view is hidden, back
// on when it is shown, and off when it is destroyed.
TEST_F(WarmupViewTest, TryItModeIsOnExactlyWhileTheTryItPanelIsOnScreen) {
  toModelChoice();
  click("downloadButton");
  pumpUntil([&] { return view->modelReady(); });
  EXPECT_TRUE(host.state.isInTryItMode());
  view->hide();
  EXPECT_FALSE(host.state.isInTryItMode());
  view->show();
  EXPECT_TRUE(host.state.isInTryItMode());
  view.reset();
  EXPECT_FALSE(host.state.isInTryItMode());
}

// There is no latch: each press calls the ready callback again.
TEST_F(WarmupViewTest, GetStartedRunsOnReadyOncePerPress) {
  toModelChoice();
  click("downloadButton");
  pumpUntil([&] { return view->modelReady(); });
  click("getStartedButton");
  click("getStartedButton");
  EXPECT_EQ(readyPresses, 2);
}

TEST_F(WarmupViewTest, DictationsAreCopiedIntoThePracticeBox) {
  // A transcription already present before the try-it panel appears is not copied into the box.
  host.state.setLastTranscription("left over");
  toModelChoice();
  click("downloadButton");
  pumpUntil([&] { return view->modelReady(); });
  auto* box = find<QPlainTextEdit>("practiceBox");
  ASSERT_NE(box, nullptr);
  settle();
  EXPECT_EQ(view->testText(), "");

  // Repeating the same value adds nothing, so the box ends as "hello world again".
  for (const char* text : {"hello world", "hello world", "again"}) {
    host.state.setLastTranscription(text);
    settle();
  }
  EXPECT_EQ(view->testText(), "hello world again");
  // Once the box is emptied, the next dictation starts the text afresh, with no leading space.
  box->setPlainText(QString());
  host.state.setLastTranscription("fresh");
  settle();
  EXPECT_EQ(view->testText(), "fresh");
}

TEST_F(WarmupViewTest, TheHotkeyPillRecordsAModifierKey) {
  // A stored key code of 0 reads as Right Alt in both the pill and the hint.
  desktop.userDefaults.setInteger("hotkeyKeyCode", 0);
  toModelChoice();
  click("downloadButton");
  pumpUntil([&] { return view->modelReady(); });
  EXPECT_EQ(view->hotkeyName(), "Right Alt");
  EXPECT_EQ(label("hotkeyHint"), "Hold Right Alt and speak");

  tap("hotkeyPill");
  EXPECT_TRUE(view->isRecordingHotkey());
  auto* box = find<QPlainTextEdit>("practiceBox");
  // A letter is swallowed; Left Shift (X11 key code 50) is taken.
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
  QApplication::sendEvent(box, &letter);
  EXPECT_TRUE(view->isRecordingHotkey());
  QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0, 0);
  QApplication::sendEvent(box, &shift);
  settle();
  EXPECT_FALSE(view->isRecordingHotkey());
  // The setting is checked against 56, not the X11 code 50 that the key event carried.
  EXPECT_EQ(desktop.userDefaults.integer("hotkeyKeyCode"), 56);
  EXPECT_EQ(view->hotkeyName(), "Left Shift");
  EXPECT_EQ(label("hotkeyHint"), "Hold Left Shift and speak");
  // Keys pressed while recording, the swallowed letter among them, put no text in the practice
  // box.
  EXPECT_EQ(view->testText(), "");

  tap("hotkeyPill");
  EXPECT_TRUE(view->isRecordingHotkey());
  render("try-it-recording");
  // Hiding the view ends a recording in progress.
  view->hide();
  EXPECT_FALSE(view->isRecordingHotkey());
}

}  // namespace
}  // namespace dictello
