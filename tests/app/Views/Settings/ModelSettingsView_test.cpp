// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Views/Settings/ModelSettingsView.hpp"

#include "app/Views/Kit/SpringCurve.hpp"
#include "app/Views/Settings/Confirmer.hpp"
#include "app/Views/Settings/SettingsTabBar.hpp"
#include "app/Views/Settings/SettingsView.hpp"
#include "engine/DownloadUtils.hpp"
#include "platform/desktop/system/ThreadTaskPool.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/ScriptedConfirmer.hpp"
#include "tests/support/ModelFolder.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"
#include "tests/support/TempDir.hpp"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace dictello {
namespace {

using testsupport::Gate;
using testsupport::ScriptedTranscriptionService;
using Control = ModelSettingsView::TrailingControl;
using Report = ScriptedTranscriptionService::Report;

// From the table: a running download shows the spinner whatever else holds. Otherwise, a model on
// disk shows the active label when active and Use and Delete when not. A model not on disk offers
// Download even when it is the active one.
TEST(ModelSettingsView, TheTrailingControlByDownloadingDownloadedAndActive) {
  struct Case {
    bool downloading, downloaded, active;
    Control control;
  } cases[] = {
      {true, true, true, Control::spinner},      {true, true, false, Control::spinner},
      {true, false, true, Control::spinner},     {true, false, false, Control::spinner},
      {false, true, true, Control::activeLabel}, {false, true, false, Control::useAndDelete},
      {false, false, true, Control::download},   {false, false, false, Control::download},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.downloading << c.downloaded << c.active);
    EXPECT_EQ(ModelSettingsView::trailingControl(c.downloading, c.downloaded, c.active), c.control);
  }
}

// NaN fails every comparison, so it falls out together with both ends and every value outside the
// open interval from 0 to 1.
TEST(ModelSettingsView, TheProgressBarShowsOnlyStrictlyBetweenNoneAndAll) {
  struct Case {
    double fraction;
    bool shows;
  } cases[] = {{0, false},   {0.3, true},  {0.999, true}, {1, false},
               {NAN, false}, {1.2, false}, {-0.1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(ModelSettingsView::showsProgressBar(c.fraction), c.shows);
  }
}

// The engine's status is kept when it already names the current step: a DOWNLOADING line while
// downloading, a Preparing line while preparing, or LOADING MODEL while loading. Any other status
// is replaced by the step's verb, the model's name and three dots.
TEST(ModelSettingsView, TheEnginesStepIsSaidInThePanesWordsWhereTheStatusDoesNotNameIt) {
  using Step = ModelLoadStep;
  struct Case {
    Step step;
    const char* status;
    const char* shown;
  } cases[] = {
      {Step::downloading, "DOWNLOADING PARAKEET V3", "DOWNLOADING PARAKEET V3"},
      {Step::downloading, "Switching to Parakeet v3...", "Downloading Parakeet v3..."},
      {Step::downloading, "LOADING MODEL", "Downloading Parakeet v3..."},
      {Step::preparing, "DOWNLOADING PARAKEET V3", "Preparing Parakeet v3..."},
      {Step::preparing, "Preparing Parakeet v3...", "Preparing Parakeet v3..."},
      {Step::loading, "Preparing Parakeet v3...", "Loading Parakeet v3..."},
      {Step::loading, "DOWNLOADING PARAKEET V3", "Loading Parakeet v3..."},
      {Step::loading, "LOADING MODEL", "LOADING MODEL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.step) << " " << c.status);
    EXPECT_EQ(ModelSettingsView::stepStatus(c.step, c.status, "Parakeet v3"), c.shown);
  }
}

// Deleting v3 is refused when v3 is the stored active choice, the installed model or the model
// being loaded, with a message naming which. With v2 both stored and installed, the delete is
// allowed.
TEST(ModelSettingsView, DeletingTheActiveTheLoadedOrTheLoadingModelIsRefused) {
  const AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  struct Case {
    AsrModelInfo stored;
    std::optional<AsrModelInfo> installed, loading;
    std::optional<std::string> refusal;
  } cases[] = {
      {v2, std::nullopt, std::nullopt, std::nullopt},
      {v2, v2, std::nullopt, std::nullopt},
      {v3, std::nullopt, std::nullopt, "Cannot delete Parakeet v3: it is the active model."},
      {v2, v3, std::nullopt, "Cannot delete Parakeet v3: it is loaded."},
      {v2, std::nullopt, v3, "Cannot delete Parakeet v3: it is being loaded."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelSettingsView::deleteRefusal(v3, c.stored, c.installed, c.loading), c.refusal);
  }
}

using testsupport::ScriptedConfirmer;

// Worker threads that count the jobs they have finished, so a test knows when every
// report and outcome of a job has been handed to the main queue.
class CountingPool final : public platform::TaskPool {
 public:
  // finished_ is incremented only after the job returns, so a count of n means n jobs have done
  // everything they do, including posting their reports and outcomes to the main queue.
  void spawn(std::function<void()> job) override {
    pool_.spawn([this, job = std::move(job)] {
      job();
      ++finished_;
    });
  }
  int finished() const { return finished_; }

 private:
  // Atomic because worker threads increment it while the main thread reads it.
  std::atomic<int> finished_{0};
  platform::ThreadTaskPool pool_;
};

// A pane has no background of its own: it is saved over the window's.
void saveOnBackground(QWidget& pane, const std::string& name) {
  // The image is twice the pane's size at device pixel ratio 2, for a high-density picture.
  // DrawChildren without DrawWindowBackground paints the children over the filled theme
  // background.
  QImage image(pane.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Theme::background());
  pane.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  viewtest::savePng(image, name);
}

class ModelsPaneTest : public ::testing::Test {
 protected:
  // Every test starts with the v2 model folder in place. This body runs after the members,
  // including the environment override, have been built.
  ModelsPaneTest() {
    viewtest::application();
    testsupport::placeModelFolder(AsrModelInfo::v2);
  }

  // Resized and shown so that layout, visibility checks and child lookups behave as they do in a
  // window.
  std::unique_ptr<ModelSettingsView> makePane() {
    auto pane = std::make_unique<ModelSettingsView>(service, services, &confirmer);
    pane->resize(520, 340);
    pane->show();
    return pane;
  }

  // Runs the main queue, as the main thread does, until the condition holds.
  template <class F>
  void pumpUntil(F condition) {
    // Each round empties the main queue and then tests the condition; yielding lets the worker
    // threads progress. There is no limit of its own, so it returns only once the condition holds.
    for (;;) {
      desktop.mainQueue.runUntilIdle();
      if (condition()) return;
      std::this_thread::yield();
    }
  }
  // Until `jobs` jobs have finished and all they handed over has run.
  void pumpUntilFinished(int jobs) {
    // The second run catches anything a job posted after the last idle run but before its count
    // was read.
    pumpUntil([&] { return pool.finished() >= jobs; });
    desktop.mainQueue.runUntilIdle();
  }

  static std::shared_ptr<Gate> gate() { return std::make_shared<Gate>(); }

  testsupport::TempDir home;
  // XDG_DATA_HOME points at the temporary home for the fixture's lifetime. Declared before the
  // desktop and the service, it is set before either is built.
  testsupport::ScopedEnvironment environment{{{"XDG_DATA_HOME", home.path().string()}}};
  platform::FakeDesktop desktop;
  ScriptedTranscriptionService service{desktop.userDefaults};
  ScriptedConfirmer confirmer;
  CountingPool pool;
  // The pane's services are the fake desktop's, except for the task pool, which is the counting
  // one so tests can wait on job counts.
  platform::DesktopServices services{
      desktop.clock,        desktop.mainQueue,        pool,
      desktop.userDefaults, desktop.systemLog,        desktop.notificationCenter,
      desktop.modifierTap,  desktop.keyEventPoster,   desktop.pasteboard,
      desktop.audioInput,   desktop.microphoneAccess, desktop.accessibilityAccess,
      desktop.application,  desktop.updater};
};

TEST_F(ModelsPaneTest, EachActionShowsItsOpeningTextTheReportsAndItsEnd) {
  struct Case {
    const char* name;
    bool isDownload;
    AsrModelInfo model;
    std::optional<std::string> failure;
    const char* opening;
    const char* end;
    AsrModelInfo markedActive;
  } cases[] = {
      {"download v3", true, AsrModelInfo::v3, std::nullopt, "Downloading Parakeet v3...", "",
       AsrModelInfo::v3},
      {"failed download v3", true, AsrModelInfo::v3, "The network connection was lost.",
       "Downloading Parakeet v3...", "Download failed: The network connection was lost.",
       AsrModelInfo::v3},
      {"use v2", false, AsrModelInfo::v2, std::nullopt, "Switching to Parakeet v2...", "",
       AsrModelInfo::v2},
      {"failed use v2", false, AsrModelInfo::v2, "bad weights", "Switching to Parakeet v2...",
       "Switch failed: bad weights", AsrModelInfo::v2},
  };
  // The pool is shared across cases, so finished jobs add up, and each case waits for the running
  // total.
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The active model is set to the other one first, so each action is a real change. Removing
    // the v3 folder leaves v3 not downloaded when the pane is built.
    AsrModelInfo::setActiveModel(desktop.userDefaults,
                                 c.model == AsrModelInfo::v2 ? AsrModelInfo::v3 : AsrModelInfo::v2);
    std::filesystem::remove_all(AsrModelInfo(AsrModelInfo::v3).modelDirectory());
    auto pane = makePane();
    auto start = gate(), end = gate();
    // The start gate holds the load before its reports and the end gate holds it before it
    // finishes. The failure, when given, becomes the outcome.
    service.push({ScriptedTranscriptionService::fullLoad(c.model, c.model == AsrModelInfo::v2),
                  c.failure, start, end});
    if (c.isDownload) {
      QTest::mouseClick(
          pane->findChild<QWidget*>("download-" + QString::fromStdString(c.model.id())),
          Qt::LeftButton);
    } else {
      QTest::mouseClick(pane->findChild<QWidget*>("use-" + QString::fromStdString(c.model.id())),
                        Qt::LeftButton);
    }
    // Right after the click, before any worker has run, the pane already shows the opening text,
    // names the model and has progress 0.
    EXPECT_EQ(pane->downloadStatus(), c.opening);
    EXPECT_EQ(pane->downloadingModel(), c.model);
    EXPECT_EQ(pane->downloadProgress(), 0);
    if (calls == 0) {
      desktop.mainQueue.advance(1.0);  // the status block fades in
      saveOnBackground(*pane, "settings-models-opening");
    }

    start->open();
    end->waitForArrivals(1);
    // The files arrive while the load runs: only a download counts them afterwards.
    testsupport::placeModelFolder(AsrModelInfo::v3);
    desktop.mainQueue.runUntilIdle();
    // Between the gates, every report has been posted and shown, the last being READY.
    EXPECT_EQ(pane->downloadStatus(), "READY") << "every report is shown before the end";
    end->open();
    pumpUntilFinished(++calls);

    EXPECT_EQ(pane->downloadStatus(), c.end);
    EXPECT_EQ(pane->downloadingModel(), std::nullopt);
    // Even after a failure, the active model is the one the action asked for.
    EXPECT_EQ(pane->activeModel(), c.markedActive);
    EXPECT_TRUE(pane->isDownloaded(AsrModelInfo::v3)) << "every end reads the store again";
    if (c.failure) {
      desktop.mainQueue.advance(1.0);
      saveOnBackground(*pane, std::string("settings-models-") + c.name);
    }
  }
}

// The spring's position after t seconds, from 0 towards 1: 0.509 at 0.1 s.
double sprung(double t) {
  return Kit::SpringCurve(Theme::spring, 0.0, 1.0).position(t);
}

TEST_F(ModelsPaneTest, TheStatusBlockAndTheRowsSpringAndTheBarEasesToEachFraction) {
  AsrModelInfo::setActiveModel(desktop.userDefaults, AsrModelInfo::v2);
  auto pane = makePane();
  // The status block starts at opacity 0 while nothing runs.
  EXPECT_EQ(pane->statusBlockOpacity(), 0);
  EXPECT_EQ(pane->rowActiveLook(AsrModelInfo::v2), 1) << "the first look is not animated";
  auto start = gate(), end = gate();
  service.push({{Report::text("DOWNLOADING PARAKEET V3"), Report::progress(0.2)}, {}, start, end});

  // The opening text brings the block in on the spring.
  pane->download(AsrModelInfo::v3);
  auto* block = pane->findChild<QWidget*>("statusBlock");
  EXPECT_TRUE(block->isVisible());
  EXPECT_EQ(pane->statusBlockOpacity(), 0);
  desktop.mainQueue.advance(0.1);
  EXPECT_NEAR(pane->statusBlockOpacity(), 0.509, 5e-4);
  // Together the two checks pin the pane to the theme's spring: the first to a fixed number, the
  // second to the curve itself.
  EXPECT_NEAR(pane->statusBlockOpacity(), sprung(0.1), 1e-9);
  desktop.mainQueue.advance(0.9);
  EXPECT_EQ(pane->statusBlockOpacity(), 1);

  // A fraction eases the fill there over 0.3 s; a new status text keeps the block as it is.
  start->open();
  end->waitForArrivals(1);
  desktop.mainQueue.runUntilIdle();
  EXPECT_EQ(pane->downloadStatus(), "DOWNLOADING PARAKEET V3");
  EXPECT_EQ(pane->statusBlockOpacity(), 1);
  struct Instant {
    double t, fill;
  } instants[] = {{0, 0}, {0.15, 0.1}, {0.3, 0.2}, {0.5, 0.2}};
  double now = 0;
  for (const auto& instant : instants) {
    desktop.mainQueue.advance(instant.t - now);
    now = instant.t;
    EXPECT_NEAR(pane->progressBarFill(), instant.fill, 1e-6) << instant.t;
    if (instant.t == 0.15) saveOnBackground(*pane, "settings-models-bar-easing");
  }

  // The end empties the line: the block springs out and goes; the rows trade their looks.
  end->open();
  pumpUntilFinished(1);
  // The empty status left by a successful end starts the block's spring out; its opacity is still
  // 1 until the queue advances.
  EXPECT_EQ(pane->downloadStatus(), "");
  EXPECT_EQ(pane->statusBlockOpacity(), 1);
  EXPECT_EQ(pane->rowActiveLook(AsrModelInfo::v3), 0);
  desktop.mainQueue.advance(0.1);
  EXPECT_NEAR(pane->statusBlockOpacity(), 1 - sprung(0.1), 1e-9);
  EXPECT_NEAR(pane->rowActiveLook(AsrModelInfo::v3), sprung(0.1), 1e-9);
  EXPECT_NEAR(pane->rowActiveLook(AsrModelInfo::v2), 1 - sprung(0.1), 1e-9);
  EXPECT_TRUE(block->isVisible()) << "the block stays while it fades out";
  saveOnBackground(*pane, "settings-models-block-fading");
  desktop.mainQueue.advance(1.0);
  EXPECT_EQ(pane->statusBlockOpacity(), 0);
  // The block is hidden once its spring reaches 0, and the rows settle on v3 as active.
  EXPECT_FALSE(block->isVisible());
  EXPECT_EQ(pane->rowActiveLook(AsrModelInfo::v3), 1);
  EXPECT_EQ(pane->rowActiveLook(AsrModelInfo::v2), 0);
}

// The rows ask what a load would find: a folder that a download left unfinished, or one
// that lacks part of the set, offers "Download", the active model's too.
TEST_F(ModelsPaneTest, ARowOffersDownloadUnlessItsFolderHoldsAFinishedSet) {
  namespace fs = std::filesystem;
  const AsrModelInfo v3 = AsrModelInfo::v3;
  // The marker path depends only on v3's folder. Each case removes both the folder and the marker
  // before building its own store.
  const fs::path marker = korvane::DownloadUtils::unfinishedDownloadMarker(v3.modelDirectory());
  struct Case {
    const char* name;
    std::function<void()> store;
    bool downloaded;
  } cases[] = {
      {"complete", [&] { testsupport::placeModelFolder(v3); }, true},
      {"unfinished",
       [&] {
         testsupport::placeModelFolder(v3);
         testsupport::writeFile(marker, "");
       },
       false},
      {"no-vocabulary",
       [&] {
         testsupport::placeModelFolder(v3);
         fs::remove(v3.modelDirectory() / "parakeet_vocab.json");
       },
       false},
      {"no-data-file",
       [&] {
         testsupport::placeModelFolder(v3);
         // Removing a single file inside the encoder folder is enough for the row to offer
         // Download.
         fs::remove(v3.modelDirectory() / "Encoder.mlmodelc" / "coremldata.bin");
       },
       false},
      {"empty-folder", [&] { fs::create_directories(v3.modelDirectory()); }, false},
  };
  // v3 is active in every case, so its Use button stays hidden and the active label shows only
  // when the set is complete. The v2 folder the fixture placed keeps v2's Use button shown.
  AsrModelInfo::setActiveModel(desktop.userDefaults, v3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(v3.modelDirectory());
    fs::remove(marker);
    c.store();
    auto pane = makePane();
    EXPECT_EQ(pane->isDownloaded(v3), c.downloaded);
    EXPECT_EQ(pane->findChild<QWidget*>("active-parakeet-v3")->isVisible(), c.downloaded);
    EXPECT_EQ(pane->findChild<QWidget*>("download-parakeet-v3")->isVisible(), !c.downloaded);
    EXPECT_FALSE(pane->findChild<QWidget*>("use-parakeet-v3")->isVisible());
    EXPECT_TRUE(pane->findChild<QWidget*>("use-parakeet-v2")->isVisible());
    saveOnBackground(*pane, std::string("settings-models-active-") + c.name);
  }
}

// A failed action leaves no bar and reads the store again: the loader may have removed
// the folder it found at fault, and then the row offers Download, the active one too.
TEST_F(ModelsPaneTest, AfterAFailedActionTheRowsAreWhatTheStoreSaysAndNoBarStays) {
  namespace fs = std::filesystem;
  const AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  const fs::path marker = korvane::DownloadUtils::unfinishedDownloadMarker(v3.modelDirectory());
  // What the load does to the v3 folder before it fails.
  auto removedAsAtFault = [&] {
    // Empties the folder and leaves the unfinished marker, so a later read of the store finds v3
    // not downloaded.
    fs::remove_all(v3.modelDirectory());
    fs::create_directories(v3.modelDirectory());
    testsupport::writeFile(marker, "");
  };
  struct Case {
    const char* name;
    bool isDownload, onDiskBefore;
    std::function<void()> duringLoad;
    bool downloadedAfter;
  } cases[] = {
      {"switch-folder-removed", false, true, removedAsAtFault, false},
      {"switch-folder-kept", false, true, [] {}, true},
      {"download-broken-off", true, false, [&] { testsupport::writeFile(marker, ""); }, false},
  };
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(v3.modelDirectory());
    fs::remove(marker);
    if (c.onDiskBefore) testsupport::placeModelFolder(v3);
    // v2 was active and installed; the switch to v3 releases it, stores v3, then fails.
    AsrModelInfo::setActiveModel(desktop.userDefaults, v2);
    service.setCurrentModel(v2);
    auto pane = makePane();
    EXPECT_EQ(pane->activeModel(), v2);
    EXPECT_EQ(pane->findChild<QWidget*>("use-parakeet-v3")->isVisible(), c.onDiskBefore);
    auto end = gate();
    // No start gate, so the reports are posted at once. The end gate holds the failure until the
    // bar has been checked at 0.3.
    service.push({{Report::text(c.isDownload ? "DOWNLOADING PARAKEET V3" : "LOADING MODEL"),
                   Report::progress(0.3)},
                  "Could not connect to the server.",
                  {},
                  end});
    if (c.isDownload) {
      pane->download(v3);
    } else {
      pane->switchTo(v3);
    }
    end->waitForArrivals(1);
    desktop.mainQueue.runUntilIdle();
    desktop.mainQueue.advance(1.0);
    auto* bar = pane->findChild<QWidget*>("progressBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible()) << "the bar shows while the load runs";
    EXPECT_NEAR(pane->progressBarFill(), 0.3, 1e-9);
    // duringLoad changes the disk while the load is held, so the fresh read of the store at the
    // end sees it.
    c.duringLoad();
    end->open();
    pumpUntilFinished(++calls);
    desktop.mainQueue.advance(1.0);

    EXPECT_EQ(pane->downloadStatus(), std::string(c.isDownload ? "Download" : "Switch") +
                                          " failed: Could not connect to the server.");
    EXPECT_EQ(pane->activeModel(), v3) << "no model is installed: the stored choice";
    EXPECT_EQ(pane->isDownloaded(v3), c.downloadedAfter);
    EXPECT_EQ(pane->findChild<QWidget*>("active-parakeet-v3")->isVisible(), c.downloadedAfter);
    EXPECT_EQ(pane->findChild<QWidget*>("download-parakeet-v3")->isVisible(), !c.downloadedAfter);
    EXPECT_FALSE(bar->isVisible()) << "a bar stays part-filled after the failure";
    EXPECT_EQ(pane->downloadProgress(), 0);
    EXPECT_EQ(pane->progressBarFill(), 0);
    saveOnBackground(*pane, std::string("settings-models-failed-") + c.name);
  }
}

// A download of a checkpoint: the line says each step in the pane's words, neither the bar
// nor the step goes back, and a failed import leaves its cause, wrapped within the pane.
TEST_F(ModelsPaneTest, TheLineSaysEachStepTheBarNeverGoesBackAndAFailedImportNamesItsCause) {
  using Step = ModelLoadStep;
  struct Stage {
    const char* name;
    std::vector<Report> reports;
    const char* status;
    double progress;
  };
  // Preparing reports 0.35 then 0.3 and the bar shows 0.35. Loading reports 0.25 and 0.3 and the
  // bar stays at 0.35, so the pane keeps the highest fraction seen.
  const Stage stages[] = {
      {"downloading",
       {Report::text("DOWNLOADING PARAKEET V3"), Report::progress(0.2)},
       "DOWNLOADING PARAKEET V3",
       0.2},
      {"preparing",
       {Report::progress(0.35, Step::preparing), Report::progress(0.3, Step::preparing)},
       "Preparing Parakeet v3...",
       0.35},
      {"loading",
       {Report::progress(0.25, Step::loading), Report::progress(0.3)},
       "Loading Parakeet v3...",
       0.35},
  };
  const std::string cause =
      "The model could not be prepared: the checkpoint's config names attention "
      "'rel_pos_local_attn', which this importer does not build";
  ScriptedTranscriptionService::Script script{{}, cause};
  std::vector<std::shared_ptr<Gate>> pauses;
  // appendStage adds a stage's reports to the script and returns a gate the load waits at after
  // them, so each stage can be checked before the next begins.
  for (const Stage& stage : stages)
    pauses.push_back(ScriptedTranscriptionService::appendStage(script, stage.reports));
  service.push(script);
  auto pane = makePane();
  // As large as the settings window gives it, under the tab bar and its divider.
  const SettingsTabBar tabBar(SettingsView::tabs(), desktop.clock, desktop.mainQueue);
  // The tab bar's height and a one-point divider are taken off the window height.
  pane->resize(SettingsView::width, SettingsView::height - tabBar.height() - 1);
  pane->download(AsrModelInfo::v3);
  auto* bar = pane->findChild<QWidget*>("progressBar");
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    SCOPED_TRACE(stages[i].name);
    pauses[i]->waitForArrivals(1);
    desktop.mainQueue.runUntilIdle();
    desktop.mainQueue.advance(1.0);
    EXPECT_EQ(pane->downloadStatus(), stages[i].status);
    EXPECT_EQ(pane->downloadProgress(), stages[i].progress);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_NEAR(pane->progressBarFill(), stages[i].progress, 1e-9);
    saveOnBackground(*pane, std::string("settings-models-step-") + stages[i].name);
    pauses[i]->open();
  }
  pumpUntilFinished(1);
  desktop.mainQueue.advance(1.0);
  QCoreApplication::processEvents();  // the layout takes the new text's height

  EXPECT_EQ(pane->downloadStatus(), "Download failed: " + cause);
  auto* text = pane->findChild<QLabel*>("statusText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text().toStdString(), "Download failed: " + cause);
  // The text's right edge stays within 32 of the pane's. Neither the label nor its parent is
  // shorter than the wrapped text needs.
  EXPECT_LE(text->mapTo(pane.get(), QPoint(text->width(), 0)).x(), pane->width() - 32);
  EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "clipped";
  EXPECT_GE(text->parentWidget()->height(), text->y() + text->height()) << "clipped";
  saveOnBackground(*pane, "settings-models-import-failed");
}

TEST_F(ModelsPaneTest, ASecondUseWhileADownloadRunsEndsWithEverythingNamingTheSecondModel) {
  auto pane = makePane();
  auto firstEnd = gate(), secondStart = gate();
  // The first load is held at its end gate and the second at its start gate, so the second action
  // begins while the first still runs.
  service.push({ScriptedTranscriptionService::fullLoad(AsrModelInfo::v3, false), {}, {}, firstEnd});
  service.push(
      {ScriptedTranscriptionService::fullLoad(AsrModelInfo::v2, true), {}, secondStart, {}});
  // A row is busy for as long as an action for its model runs, whichever owns the line.
  auto shows = [&](const char* control, AsrModelInfo model) {
    return pane->findChild<QWidget*>(control + QString::fromStdString(model.id()))->isVisible();
  };
  pane->download(AsrModelInfo::v3);
  firstEnd->waitForArrivals(1);
  pane->switchTo(AsrModelInfo::v2);
  EXPECT_EQ(pane->downloadingModel(), AsrModelInfo::v2) << "the second action takes the line over";
  EXPECT_EQ(pane->downloadStatus(), "Switching to Parakeet v2...");
  // The service lets the running load end first, then loads the second request's model.
  secondStart->waitForArrivals(1);
  desktop.mainQueue.runUntilIdle();
  EXPECT_TRUE(shows("spinner-", AsrModelInfo::v3));
  EXPECT_FALSE(shows("download-", AsrModelInfo::v3)) << "Download offered while it runs";
  EXPECT_TRUE(shows("spinner-", AsrModelInfo::v2));
  saveOnBackground(*pane, "settings-models-use-behind-download");
  testsupport::placeModelFolder(AsrModelInfo::v3);
  // v3's folder is placed before the first load ends, so its end reads v3 as downloaded.
  firstEnd->open();
  pumpUntilFinished(1);
  EXPECT_TRUE(shows("active-", AsrModelInfo::v3)) << "the download's end reads the store";
  EXPECT_TRUE(shows("spinner-", AsrModelInfo::v2)) << "the switch to v2 still runs";
  EXPECT_EQ(pane->downloadingModel(), AsrModelInfo::v2);
  secondStart->open();
  pumpUntilFinished(2);
  EXPECT_TRUE(shows("active-", AsrModelInfo::v2));
  EXPECT_EQ(pane->downloadingModel(), std::nullopt);

  EXPECT_EQ(pane->activeModel(), AsrModelInfo::v2);
  EXPECT_EQ(AsrModelInfo::activeModel(desktop.userDefaults), AsrModelInfo::v2);
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);
  EXPECT_EQ(pane->downloadStatus(), "");
}

TEST_F(ModelsPaneTest, ADeleteIsConfirmedThenRunsOffTheMainThreadOrIsRefused) {
  auto v3 = AsrModelInfo(AsrModelInfo::v3);
  testsupport::placeModelFolder(v3);
  auto pane = makePane();
  QTest::mouseClick(pane->findChild<QWidget*>("delete-parakeet-v3"), Qt::LeftButton);
  // Clicking Delete only asks the confirmer; nothing is removed before an answer.
  ASSERT_EQ(confirmer.requests.size(), 1u);
  EXPECT_EQ(confirmer.requests[0].title, "Delete Model");
  EXPECT_EQ(confirmer.requests[0].message, "Delete Parakeet v3? You can re-download it later.");
  confirmer.answer(false);
  EXPECT_TRUE(std::filesystem::exists(v3.modelDirectory()));

  pane->requestDelete(AsrModelInfo::v3);
  confirmer.answer(true);
  // The removal runs on a worker, so the queue is pumped until the pane sees v3 gone.
  pumpUntil([&] { return !pane->isDownloaded(AsrModelInfo::v3); });
  EXPECT_FALSE(std::filesystem::exists(v3.modelDirectory()));
  EXPECT_TRUE(pane->findChild<QWidget*>("download-parakeet-v3")->isVisible());
  EXPECT_EQ(pane->downloadStatus(), "");

  // The stored choice (the pane's own marker lags behind it) and a model being loaded.
  testsupport::placeModelFolder(v3);
  AsrModelInfo::setActiveModel(desktop.userDefaults, AsrModelInfo::v3);
  pane->requestDelete(AsrModelInfo::v3);
  confirmer.answer(true);
  // Running the queue lets the refusal reach the status line.
  desktop.mainQueue.runUntilIdle();
  EXPECT_EQ(pane->downloadStatus(), "Cannot delete Parakeet v3: it is the active model.");
  AsrModelInfo::setActiveModel(desktop.userDefaults, AsrModelInfo::v2);
  auto hold = gate();
  service.push({{}, {}, hold, {}});
  pane->switchTo(AsrModelInfo::v3);
  hold->waitForArrivals(1);
  pane->requestDelete(AsrModelInfo::v3);
  confirmer.answer(true);
  // No pumping happens before this check, so the refusal is decided on the main thread when the
  // answer comes.
  EXPECT_EQ(pane->downloadStatus(), "Cannot delete Parakeet v3: it is being loaded.");
  EXPECT_TRUE(std::filesystem::exists(v3.modelDirectory()));
  hold->open();
  // Two jobs in all: the first delete and the held switch. The refused deletes start none.
  pumpUntilFinished(2);
}

TEST_F(ModelsPaneTest, AFailedDeleteSaysWhy) {
  auto v3 = AsrModelInfo(AsrModelInfo::v3);
  testsupport::placeModelFolder(v3);
  auto pane = makePane();
  std::filesystem::remove_all(v3.modelDirectory());  // gone before the pane looked again
  pane->requestDelete(AsrModelInfo::v3);
  confirmer.answer(true);
  pumpUntil([&] { return !pane->downloadStatus().empty(); });
  // rfind at position 0 tests the prefix; the next check requires a cause after it.
  EXPECT_EQ(pane->downloadStatus().rfind("Delete failed: ", 0), 0u) << pane->downloadStatus();
  EXPECT_GT(pane->downloadStatus().size(), std::string("Delete failed: ").size());
}

TEST_F(ModelsPaneTest, APaneDestroyedMidActionOrMidDeleteIsNeverWrittenTo) {
  auto v3 = AsrModelInfo(AsrModelInfo::v3);
  testsupport::placeModelFolder(v3);
  auto hold = gate();
  service.push({ScriptedTranscriptionService::fullLoad(AsrModelInfo::v2, true), {}, hold, {}});
  {
    auto pane = makePane();
    pane->switchTo(AsrModelInfo::v2);
    pane->requestDelete(AsrModelInfo::v3);
    confirmer.answer(true);
    hold->waitForArrivals(1);
  }
  hold->open();
  // Both jobs still finish with no pane left to update: the folder is removed and v2 is stored as
  // active.
  pumpUntilFinished(2);
  EXPECT_FALSE(std::filesystem::exists(v3.modelDirectory()));
  EXPECT_EQ(AsrModelInfo::activeModel(desktop.userDefaults), AsrModelInfo::v2);
}

}  // namespace
}  // namespace dictello
