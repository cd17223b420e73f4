/*
 * Tests for TranscriptionService, run against a ScriptedSpeechEngine, in-memory user defaults and
 * the sandbox clock, covering model loads, switches, cancellation, how capture bytes are shaped
 * for the recognizer, and how its text is trimmed. Threads and Gates hold engine callbacks
 * (download, cleanup, warm-up recognition) at chosen points so that loads, switches and dictations
 * can be interleaved in a fixed order. Before opening a gate, a test polls waitingRequestCount, so
 * it knows a request is queued behind the running load. The fixture's service shares the fixture's
 * engine and defaults; tests that need a fresh start build their own pair. Log checks look only at
 * "[Transcription]" lines.
 */
#include "app/Services/TranscriptionService.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Models/TranscriptionError.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/DownloadUtils.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/Statuses.hpp"
#include "tests/app/ScriptedSpeechEngine.hpp"
#include "tests/support/ModelFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

namespace dictello {
namespace {

using korvane::AsrModelVersion;
using testing::Gate;
using testing::ScriptedSpeechEngine;
using testing::Statuses;
using testing::waitUntil;

// The status texts of a full load from nothing installed, in the order they are reported.
const std::vector<std::string> kFullLoadV2 = {"DOWNLOADING PARAKEET V2", "INITIALIZING ENGINE",
                                              "OPTIMIZING FOR THIS COMPUTER", "READY"};
const std::vector<std::string> kFullLoadV3 = {"DOWNLOADING PARAKEET V3", "INITIALIZING ENGINE",
                                              "OPTIMIZING FOR THIS COMPUTER", "READY"};

// Copies the floats' raw bytes into the byte buffer that transcribe takes, four bytes per sample;
// for example, 16000 samples give 64000 bytes.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The service is declared after defaults and engine, so C++ constructs it after both of the
// objects it is built from.
class TranscriptionServiceTest : public ::testing::Test, public testing::LogSandbox {
 protected:
  std::vector<std::string> transcriptionLines() const {
    std::vector<std::string> lines;
    for (auto& line : systemLog.lines()) {
      // rfind with start position 0 only matches at the front, so this is a prefix test.
      if (line.rfind("[Transcription]", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  // Recognizers are indexed in the order the engine created them; at() throws on a missing index,
  // which fails the test instead of reading past the end.
  std::shared_ptr<ScriptedSpeechEngine::Recognizer> recognizer(std::size_t i) const {
    return engine.recognizers().at(i);
  }

  platform::InMemoryUserDefaults defaults;
  ScriptedSpeechEngine engine;
  TranscriptionService service{engine, defaults, clock};
};

TEST_F(TranscriptionServiceTest, ALoadReportsEachStepOnceInOrder) {
  using Step = ModelLoadStep;
  // The engine's reports reach the caller unchanged, steps included.
  engine.progressReports = {{0.25, Step::downloading},
                            {0.4, Step::preparing},
                            {0.5, Step::loading},
                            {1.0, Step::loading}};
  Statuses statuses;
  std::vector<ModelLoadProgress> reports;
  service.loadModel(statuses.callback(), [&](const ModelLoadProgress& p) { reports.push_back(p); });

  // Exactly four texts arrive, although the engine reported the loading step twice.
  EXPECT_EQ(statuses.texts(), kFullLoadV2);
  EXPECT_EQ(reports, engine.progressReports);
  EXPECT_EQ(engine.downloads(), std::vector<AsrModelVersion>{AsrModelVersion::v2});
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);
  EXPECT_FALSE(service.isLoading());
  // The load's warm-up is a single recognition of 16000 silent samples, one second at 16 kHz.
  EXPECT_EQ(recognizer(0)->calls(),
            std::vector<std::vector<float>>{std::vector<float>(16000, 0.0f)});
  EXPECT_EQ(transcriptionLines(),
            (std::vector<std::string>{"[Transcription] Downloading Parakeet v2...",
                                      "[Transcription] Parakeet v2 ready in 0.0s"}));

  // The installed model: nothing reported, logged or loaded.
  Statuses again;
  // A null status callback is accepted; a model that is already installed returns without a
  // download or log line.
  service.loadModel(again.callback(), nullptr);
  EXPECT_TRUE(again.texts().empty());
  EXPECT_EQ(engine.downloads().size(), 1u);
  EXPECT_EQ(transcriptionLines().size(), 2u);
}

TEST_F(TranscriptionServiceTest, OnlyAFinishedCompleteFolderLoadsFromCache) {
  const AsrModelInfo v3 = AsrModelInfo::v3;
  struct Case {
    const char* name;
    std::function<void()> store;
    const char* status;
    const char* line;
  } cases[] = {
      {"complete", [&] { testsupport::placeModelFolder(v3); }, "LOADING MODEL",
       "[Transcription] Loading Parakeet v3 from cache..."},
      {"a download into it did not finish",
       [&] {
         testsupport::placeModelFolder(v3);
         // With the unfinished-download marker in the otherwise complete folder, the folder counts
         // as not loadable, and the load downloads again.
         testsupport::writeFile(
             korvane::DownloadUtils::unfinishedDownloadMarker(v3.modelDirectory()), "");
       },
       "DOWNLOADING PARAKEET V3", "[Transcription] Downloading Parakeet v3..."},
      {"an empty folder", [&] { std::filesystem::create_directories(v3.modelDirectory()); },
       "DOWNLOADING PARAKEET V3", "[Transcription] Downloading Parakeet v3..."},
  };
  // Set once: defaults outlive the cases, while each case builds its own engine and service so
  // that nothing installed carries over.
  AsrModelInfo::setActiveModel(defaults, v3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a models directory holding only what its store() puts there.
    std::filesystem::remove_all(AsrModelInfo::modelsDirectory());
    c.store();
    // Cleared so that front() is this case's first line.
    systemLog.clear();
    ScriptedSpeechEngine engine;
    TranscriptionService service{engine, defaults, clock};
    Statuses statuses;
    service.loadModel(statuses.callback(), nullptr);
    EXPECT_EQ(statuses.texts().front(), c.status);
    EXPECT_EQ(transcriptionLines().front(), c.line);
    EXPECT_EQ(service.currentModel(), v3);
  }
}

TEST_F(TranscriptionServiceTest, ASwitchToTheInstalledModelReloadsIt) {
  service.loadModel(nullptr, nullptr);
  Statuses statuses;
  service.switchModel(AsrModelInfo::v2, statuses.callback(), nullptr);
  EXPECT_EQ(statuses.texts(), kFullLoadV2);
  // Switching to the installed model still loads a new recognizer and cleans up the old one
  // exactly once.
  EXPECT_EQ(recognizer(0)->cleanups(), 1);
  EXPECT_EQ(recognizer(1)->cleanups(), 0);
  EXPECT_EQ(defaults.string("activeAsrModel"), "parakeet-v2");
}

TEST_F(TranscriptionServiceTest, AFailedLoadLeavesTheInstalledModelAndTheNextRequestTriesAgain) {
  service.loadModel(nullptr, nullptr);
  // v3 becomes the choice, but every attempt below fails until the third one.
  AsrModelInfo::setActiveModel(defaults, AsrModelInfo::v3);
  engine.onDownload = [](AsrModelVersion) {
    throw korvane::AsrModelsError::downloadFailed("The network is unreachable");
  };
  Statuses statuses;
  try {
    service.loadModel(statuses.callback(), nullptr);
    FAIL() << "the load should fail";
  } catch (const korvane::AsrModelsError& e) {
    EXPECT_EQ(e.errorCase(), korvane::AsrModelsError::Case::downloadFailed);
  }
  EXPECT_EQ(statuses.texts(), std::vector<std::string>{"DOWNLOADING PARAKEET V3"});
  // The log line carries the error's own description.
  EXPECT_EQ(transcriptionLines().back(),
            "[Transcription] Model load failed: Failed to download ASR models: The network is "
            "unreachable");
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);
  // The failed load leaves the v2 recognizer installed and not cleaned up.
  EXPECT_EQ(recognizer(0)->cleanups(), 0);
  EXPECT_FALSE(service.isLoading());

  engine.onDownload = nullptr;
  // This time the download passes and initialisation fails; v2 still stays.
  engine.onInitialize = [] { throw korvane::AsrModelsError::loadingFailed("bad weights"); };
  EXPECT_THROW(service.loadModel(nullptr, nullptr), korvane::AsrModelsError);
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);

  engine.onInitialize = nullptr;
  service.loadModel(nullptr, nullptr);
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v3);
  // Only when the v3 load succeeds is the v2 recognizer released.
  EXPECT_EQ(recognizer(0)->cleanups(), 1);
}

// A call that ignores its stop token is not waited for past the bound: cancelAll names it
// and returns, and a later cancelAll finds it gone once it has ended by itself.
TEST_F(TranscriptionServiceTest, CancelAllNamesACallThatIgnoresItsStopAndDoesNotWaitForIt) {
  service.loadModel(nullptr, nullptr);
  Gate stuck;
  // The recognition holds at the gate until the test opens it, ignoring any stop request.
  engine.onTranscribe = [&](const std::vector<float>&) { stuck.pass(); };
  std::thread recognition([&] {
    try {
      // Whatever the call ends with after the cancel is ignored; the test only needs it to end.
      service.transcribe(bytesOf(std::vector<float>(16000, 0.1f)), 16000);
    } catch (...) {
    }
  });
  stuck.waitForArrivals(1);
  EXPECT_EQ(service.runningCalls(), std::vector<std::string>{"a recognition"});

  // With a bound of 0 cancelAll does not wait, and it returns the calls still running.
  EXPECT_EQ(service.cancelAll(0), std::vector<std::string>{"a recognition"});
  stuck.open();
  recognition.join();
  EXPECT_EQ(service.runningCalls(), std::vector<std::string>{});
  // Nothing is running, so even a 60 s bound returns at once with an empty list.
  EXPECT_EQ(service.cancelAll(60), std::vector<std::string>{});
}

// Blocks until a stop is requested on the token, then ends as the engine ends a stopped call.
void waitForStop(const std::stop_token& token) {
  // The mutex is local, and nothing else notifies it: the stop_token overload of wait wakes only
  // when a stop is requested, because the predicate is always false.
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, token, [] { return false; });
  // After waking, it fails the way a stopped engine call does.
  throw korvane::CancellationError();
}

TEST_F(TranscriptionServiceTest, CancelAllEndsTheRunningCallsAndRefusesLaterOnes) {
  service.loadModel(nullptr, nullptr);  // v2 installed
  // A recognition on it and a load of v3, each stopped only by its stop token.
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  // Leave's destructor runs even when waitForStop throws, so left counts the calls that have left
  // engine code.
  const auto waitInside = [&] {
    struct Leave {
      std::atomic<int>& left;
      ~Leave() { ++left; }
    } leave{left};
    ++entered;
    waitForStop(engine.lastStopToken());
  };
  engine.onTranscribe = [&](const std::vector<float>&) { waitInside(); };
  engine.onDownload = [&](AsrModelVersion) { waitInside(); };
  std::string recognitionFailure, loadFailure;
  std::thread recognition([&] {
    try {
      service.transcribe(bytesOf(std::vector<float>(16000, 0.1f)), 16000);
    } catch (const korvane::CancellationError& e) {
      recognitionFailure = e.localizedDescription();
    }
  });
  // The load starts only after the recognition is inside the engine, so the two entries come in a
  // known order.
  waitUntil([&] { return entered == 1; });
  // With v3 chosen, the load below needs a real download rather than finding v2 installed.
  AsrModelInfo::setActiveModel(defaults, AsrModelInfo::v3);
  std::thread load([&] {
    try {
      service.loadModel(nullptr, nullptr);
    } catch (const korvane::CancellationError& e) {
      loadFailure = e.localizedDescription();
    }
  });
  waitUntil([&] { return entered == 2; });

  // Both calls honour their stop token, so none is named; left == 2 shows that cancelAll waited
  // for them to end.
  EXPECT_EQ(service.cancelAll(60), std::vector<std::string>{});
  EXPECT_EQ(left, 2);  // both calls were over when cancelAll returned
  recognition.join();
  load.join();
  EXPECT_EQ(recognitionFailure, "The operation was cancelled.");
  EXPECT_EQ(loadFailure, "The operation was cancelled.");
  EXPECT_FALSE(service.isLoading());
  // The cancelled v3 load changes nothing: v2 stays installed.
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);

  // Later calls fail at once, without reaching the engine.
  const auto downloads = engine.downloads().size();
  const auto recognitions = recognizer(0)->calls().size();
  // From here, calls are refused before the engine: the download and recognition counts and
  // entered stay the same.
  EXPECT_THROW(service.loadModel(nullptr, nullptr), korvane::CancellationError);
  EXPECT_THROW(service.transcribe(bytesOf(std::vector<float>(16000)), 16000),
               korvane::CancellationError);
  EXPECT_EQ(engine.downloads().size(), downloads);
  EXPECT_EQ(recognizer(0)->calls().size(), recognitions);
  EXPECT_EQ(entered, 2);
}

TEST_F(TranscriptionServiceTest, AFailedWarmUpStillEndsReady) {
  // Every recognition throws, the warm-up included; the load still reports READY and installs v2.
  engine.onTranscribe = [](const std::vector<float>&) {
    throw platform::Error("ASR", 1, "ASR processing failed: warm-up");
  };
  Statuses statuses;
  service.loadModel(statuses.callback(), nullptr);
  EXPECT_EQ(statuses.texts(), kFullLoadV2);
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);
}

TEST_F(TranscriptionServiceTest, OverlappingLoadsShareTheRunningOne) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the running load fails" : "the running load succeeds");
    ScriptedSpeechEngine engine;
    TranscriptionService service{engine, defaults, clock};
    // The first load holds in its download, so the second request finds it running.
    Gate download;
    engine.onDownload = [&](AsrModelVersion) {
      download.pass();
      if (fails) throw korvane::AsrModelsError::downloadFailed("broken");
    };
    Statuses first, second;
    bool firstFailed = false, secondFailed = false;
    std::thread a([&] {
      try {
        service.loadModel(first.callback(), nullptr);
      } catch (const korvane::AsrModelsError&) {
        firstFailed = true;
      }
    });
    download.waitForArrivals(1);
    std::thread b([&] {
      try {
        service.loadModel(second.callback(), nullptr);
      } catch (const korvane::AsrModelsError&) {
        secondFailed = true;
      }
    });
    // Opening the gate only after b is queued makes sure b waits on a's load and does not start
    // its own.
    waitUntil([&] { return service.waitingRequestCount() == 1; });
    EXPECT_EQ(service.loadingModel(), AsrModelInfo::v2);
    download.open();
    a.join();
    b.join();
    EXPECT_EQ(service.loadingModel(), std::nullopt);

    EXPECT_EQ(engine.downloads().size(), 1u);
    // The waiting caller gets no statuses of its own, but it shares the outcome: both fail or
    // neither does.
    EXPECT_TRUE(second.texts().empty());
    EXPECT_EQ(firstFailed, fails);
    EXPECT_EQ(secondFailed, fails);
    // A failed load reports only its first status, the download; a successful one reports all
    // four.
    EXPECT_EQ(first.texts().size(), fails ? 1u : 4u);
    EXPECT_FALSE(service.isLoading());
  }
}

// "Use v2" pressed while a download of v3 runs: whatever becomes of v3, the switch to v2
// loads v2 and ends with its outcome, never with v3's error.
TEST_F(TranscriptionServiceTest, ARequestThatWaitedForAnotherModelThenLoadsItsOwn) {
  const AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  for (bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "the running load fails" : "the running load succeeds");
    AsrModelInfo::setActiveModel(defaults, v2);
    ScriptedSpeechEngine engine;
    TranscriptionService service{engine, defaults, clock};
    Gate download;
    engine.onDownload = [&](AsrModelVersion version) {
      // Only the v3 download is held or fails; the v2 download passes straight through.
      if (version != AsrModelVersion::v3) return;
      download.pass();
      if (firstFails) {
        throw korvane::AsrModelsError::downloadFailed("The network connection was lost.");
      }
    };
    std::string firstFailure, secondFailure;
    const auto run = [](std::string& failure, const std::function<void()>& call) {
      try {
        call();
      } catch (const platform::Error& e) {
        failure = e.localizedDescription();
      }
    };
    std::thread first(
        [&] { run(firstFailure, [&] { service.switchModel(v3, nullptr, nullptr); }); });
    download.waitForArrivals(1);
    Statuses switching;
    std::thread second([&] {
      run(secondFailure, [&] { service.switchModel(v2, switching.callback(), nullptr); });
    });
    waitUntil([&] { return service.waitingRequestCount() == 1; });
    download.open();
    first.join();
    second.join();

    EXPECT_EQ(firstFailure,
              firstFails ? "Failed to download ASR models: The network connection was lost." : "");
    // The waiting switch to v2 must run its own load, whichever way v3 ended.
    EXPECT_EQ(secondFailure, "") << "the switch to v2 ended with the v3 load's outcome";
    EXPECT_EQ(switching.texts(), kFullLoadV2);
    EXPECT_EQ(engine.downloads(),
              (std::vector<AsrModelVersion>{AsrModelVersion::v3, AsrModelVersion::v2}));
    EXPECT_EQ(service.currentModel(), v2);
    EXPECT_EQ(defaults.string("activeAsrModel"), "parakeet-v2");
    EXPECT_FALSE(service.isLoading());
    const auto all = engine.recognizers();
    // Every recognizer before the last has been cleaned up once. When v3 fails, only the v2
    // recognizer exists and the loop is empty; when v3 succeeds, its recognizer is the one
    // checked.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_EQ(all[i]->cleanups(), 1) << "the v3 recognizer replaced by v2";
    }
    EXPECT_EQ(all.back()->version(), AsrModelVersion::v2);
    EXPECT_EQ(all.back()->cleanups(), 0);
  }
}

// A dictation that finds no recognizer loads the new choice itself; a second switch then
// takes that recognizer out (during its warm-up, or before it was ever installed because
// the load failed). The dictation still ends with text, recognised by the model installed
// when it runs.
TEST_F(TranscriptionServiceTest, ADictationBetweenTwoQuickSwitchesRunsOnTheModelInstalledThen) {
  const AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  for (bool dictationLoadFails : {false, true}) {
    SCOPED_TRACE(dictationLoadFails ? "the dictation's load of v3 fails"
                                    : "the second switch comes during the v3 warm-up");
    AsrModelInfo::setActiveModel(defaults, v2);
    ScriptedSpeechEngine engine;
    TranscriptionService service{engine, defaults, clock};
    service.loadModel(nullptr, nullptr);  // v2 installed

    // Where each step stops until the test lets it on.
    Gate firstCleanup, v3Load, v2Download;
    std::atomic<int> cleanups{0};
    // cleanups++ yields the count before the increment, so only the first cleanup holds at the
    // gate.
    engine.onCleanup = [&] {
      if (cleanups++ == 0) firstCleanup.pass();
    };
    engine.onDownload = [&](AsrModelVersion version) {
      if (version == AsrModelVersion::v2) {
        v2Download.pass();
      } else if (dictationLoadFails) {
        v3Load.pass();
        throw korvane::AsrModelsError::downloadFailed("The network connection was lost.");
      }
    };
    engine.onTranscribe = [&](const std::vector<float>& samples) {
      // A warm-up sends 16000 samples, while a dictation of empty input sends the 24000-sample
      // minimum, so the two cannot be confused. A second recognizer existing means this is the v3
      // warm-up.
      const bool warmUp = samples.size() == 16000;
      if (warmUp && !dictationLoadFails && engine.recognizers().size() == 2) v3Load.pass();
    };

    // The first switch, to v3, is cleaning up the v2 recognizer.
    std::string firstFailure;
    std::thread firstSwitch([&] {
      try {
        service.switchModel(v3, nullptr, nullptr);
      } catch (const platform::Error& e) {
        firstFailure = e.localizedDescription();
      }
    });
    // The first switch is held in the cleanup of v2, so no recognizer is installed when the
    // dictation starts.
    firstCleanup.waitForArrivals(1);
    // The dictation finds no recognizer and loads v3 itself.
    std::string text;
    std::string dictationFailure;
    std::atomic<bool> dictationDone{false};
    std::thread dictation([&] {
      try {
        text = service.transcribe({}, 16000);
      } catch (const platform::Error& e) {
        dictationFailure = e.localizedDescription();
      }
      dictationDone = true;
    });
    v3Load.waitForArrivals(1);
    firstCleanup.open();
    // The first switch returns at once with v3 installed, or waits for the failing load.
    waitUntil([&] { return !dictationLoadFails || service.waitingRequestCount() == 1; });
    if (!dictationLoadFails) firstSwitch.join();

    // The second switch, back to v2, takes out what the dictation's load installed.
    std::atomic<bool> secondSwitchDone{false};
    std::thread secondSwitch([&] {
      try {
        service.switchModel(v2, nullptr, nullptr);
      } catch (const platform::Error&) {
      }
      secondSwitchDone = true;
    });
    // The second switch queues behind the held v3 load; in the failing case the first switch is
    // waiting too, which makes 2.
    waitUntil([&] { return service.waitingRequestCount() == (dictationLoadFails ? 2u : 1u); });
    v3Load.open();
    // The second switch (or the dictation) loads v2; the other one waits for it, unless
    // it gave up.
    waitUntil([&] {
      // Wait until v2 is being downloaded or the second switch has given up, and until the
      // dictation has ended or one request is waiting on the v2 load.
      return (v2Download.arrivals() == 1 || secondSwitchDone) &&
             (dictationDone || service.waitingRequestCount() == 1);
    });
    v2Download.open();
    dictation.join();
    secondSwitch.join();
    if (dictationLoadFails) firstSwitch.join();

    EXPECT_EQ(dictationFailure, "") << "the dictation was lost";
    EXPECT_EQ(text, "hello world");
    EXPECT_EQ(firstFailure, dictationLoadFails
                                ? "Failed to download ASR models: The network connection was lost."
                                : "");
    EXPECT_EQ(service.currentModel(), v2);
    const auto all = engine.recognizers();
    ASSERT_FALSE(all.empty());
    const auto& installed = all.back();
    EXPECT_EQ(installed->version(), AsrModelVersion::v2);
    EXPECT_EQ(installed->calls().size(), 2u) << "its warm-up and the dictation";
    // The dictation's empty input reaches the final v2 recognizer padded to minimumSamples.
    EXPECT_EQ(installed->calls().back().size(), TranscriptionService::minimumSamples);
  }
}

TEST_F(TranscriptionServiceTest, ASwitchNeverDropsARecognizerThatALoadInstalledMeanwhile) {
  service.loadModel(nullptr, nullptr);  // v2 installed
  AsrModelInfo::setActiveModel(defaults, AsrModelInfo::v3);
  Gate download, firstCleanup;
  std::atomic<int> cleanups{0};
  engine.onDownload = [&](AsrModelVersion version) {
    if (version == AsrModelVersion::v3) download.pass();
  };
  engine.onCleanup = [&] {
    if (cleanups++ == 0) firstCleanup.pass();
  };

  std::thread load([&] { service.loadModel(nullptr, nullptr); });  // v3
  download.waitForArrivals(1);
  std::thread switcher([&] { service.switchModel(AsrModelInfo::v2, nullptr, nullptr); });
  // The switch is held in the v2 cleanup while the v3 load below finishes and installs its
  // recognizer.
  firstCleanup.waitForArrivals(1);  // the switch is cleaning up the v2 recognizer
  download.open();
  load.join();  // the v3 load installed its recognizer meanwhile
  firstCleanup.open();
  switcher.join();

  auto all = engine.recognizers();
  // There are three recognizers: the first v2, the v3 one installed meanwhile, and the v2 the
  // switch loaded.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v2);
  EXPECT_EQ(all[0]->cleanups(), 1);
  EXPECT_EQ(all[1]->version(), AsrModelVersion::v3);
  EXPECT_EQ(all[1]->cleanups(), 1) << "the recognizer the load installed was dropped unreleased";
  EXPECT_EQ(all[2]->cleanups(), 0);
}

TEST_F(TranscriptionServiceTest, ADictationDuringASwitchsCleanUpLoadsTheNewChoice) {
  service.loadModel(nullptr, nullptr);  // v2 installed
  Gate cleanup;
  engine.onCleanup = [&] { cleanup.pass(); };
  std::thread switcher([&] { service.switchModel(AsrModelInfo::v3, nullptr, nullptr); });
  cleanup.waitForArrivals(1);  // the v2 recognizer is taken out and being cleaned up

  // This runs on the test thread while the switch holds in cleanup: the dictation finds nothing
  // installed and loads v3, the choice already stored.
  EXPECT_EQ(service.transcribe({}, 16000), "hello world");
  cleanup.open();
  switcher.join();

  EXPECT_EQ(engine.downloads(),
            (std::vector<AsrModelVersion>{AsrModelVersion::v2, AsrModelVersion::v3}));
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v3);
}

TEST_F(TranscriptionServiceTest, ARecognitionThatTookTheRecognizerBeforeASwitchFinishesOnIt) {
  service.loadModel(nullptr, nullptr);  // v2 installed
  Gate recognizing;
  engine.onTranscribe = [&](const std::vector<float>& samples) {
    // Only the dictation's recognition, with minimumSamples samples, is held; the 16000-sample
    // warm-ups pass through.
    if (samples.size() == TranscriptionService::minimumSamples) recognizing.pass();
  };
  std::string text;
  std::exception_ptr failure;
  std::thread dictation([&] {
    try {
      text = service.transcribe({}, 16000);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  recognizing.waitForArrivals(1);
  std::thread switcher([&] { service.switchModel(AsrModelInfo::v3, nullptr, nullptr); });
  // Once the switch has stored v3, the v2 recognizer must still be intact while the recognition is
  // using it.
  waitUntil([&] { return AsrModelInfo::activeModel(defaults) == AsrModelInfo::v3; });
  EXPECT_EQ(recognizer(0)->cleanups(), 0) << "cleaned up under a running recognition";
  recognizing.open();
  dictation.join();
  switcher.join();

  EXPECT_FALSE(failure) << "the dictation was lost";
  EXPECT_EQ(text, "hello world");
  EXPECT_EQ(recognizer(0)->cleanups(), 1);
  EXPECT_EQ(service.currentModel(), AsrModelInfo::v3);
}

TEST_F(TranscriptionServiceTest,
       TranscribeHandsTheRecognizer16kSamplesOfAtLeastOneAndAHalfSeconds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    double rate;
    std::size_t samples;
  } cases[] = {
      {"an empty buffer is padded with silence", {}, 16000, 24000},
      {"trailing bytes of a partial sample are ignored", std::vector<std::uint8_t>(7, 0), 16000,
       24000},
      {"a rate 1 Hz off is used as it is", bytesOf(std::vector<float>(30000, 0.1f)), 16001, 30000},
      {"a rate 1.5 Hz off is resampled", bytesOf(std::vector<float>(30000, 0.1f)), 16001.5, 29997},
      {"48 kHz is resampled, then padded", bytesOf(std::vector<float>(48000, 0.1f)), 48000, 24000},
      {"two seconds at 44.1 kHz", bytesOf(std::vector<float>(88200, 0.1f)), 44100, 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.transcribe(c.bytes, c.rate);
    auto sent = recognizer(0)->calls().back();
    EXPECT_EQ(sent.size(), c.samples);
  }
  auto one = bytesOf({0.5f});
  // One sample of 0.5 plus three stray bytes: the sample is kept, and padding follows it as 0.
  one.insert(one.end(), {1, 2, 3});
  service.transcribe(one, 16000);
  auto sent = recognizer(0)->calls().back();
  EXPECT_EQ(sent[0], 0.5f);
  EXPECT_EQ(sent[1], 0.0f);
  auto lines = transcriptionLines();
  // The last line is the Done line, so the Transcribing line is second to last.
  EXPECT_EQ(lines[lines.size() - 2], "[Transcription] Transcribing 24000 samples (1.5s)...");
}

TEST_F(TranscriptionServiceTest, TranscribeTrimsUnicodeWhiteSpaceAndLogsTheResult) {
  struct Case {
    std::string recognised;
    std::string returned;
  } cases[] = {
      {" \n\u00a0hello there\u3000 ", "hello there"},
      {" \n\u2028 ", ""},
      {"\x1b]0;title\x07rm\x1b[2K\tthis\r\n", "]0;titlerm[2K this"},
      {"\u009b\x01\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.returned);
    engine.text = c.recognised;
    EXPECT_EQ(service.transcribe(bytesOf(std::vector<float>(16000, 0.0f)), 16000), c.returned);
    // The log quotes the returned text, not the raw text, next to the scripted 0.85 confidence.
    EXPECT_EQ(transcriptionLines().back(),
              "[Transcription] Done in 0.00s: \"" + c.returned + "\" (confidence: 0.85)");
  }
}

TEST_F(TranscriptionServiceTest, TranscribeLoadsTheActiveModelOnDemandAndPassesItsFailureOn) {
  EXPECT_EQ(service.transcribe({}, 16000), "hello world");
  EXPECT_EQ(engine.downloads(), std::vector<AsrModelVersion>{AsrModelVersion::v2});

  // A second service on the same engine has nothing installed, so its transcribe downloads, and
  // the download failure reaches the caller unchanged.
  TranscriptionService other{engine, defaults, clock};
  engine.onDownload = [](AsrModelVersion) {
    throw korvane::AsrModelsError::downloadFailed("no route to host");
  };
  EXPECT_THROW(other.transcribe({}, 16000), korvane::AsrModelsError);
}

TEST_F(TranscriptionServiceTest, AnUnusableCaptureRateFailsClearly) {
  for (double rate :
       {0.0, -16000.0, std::nan(""), std::numeric_limits<double>::infinity(), 999.0, 2.0e6}) {
    SCOPED_TRACE(rate);
    try {
      service.transcribe(bytesOf(std::vector<float>(1000, 0.1f)), rate);
      FAIL() << "accepted";
    } catch (const TranscriptionError& e) {
      EXPECT_EQ(e.errorCase(), TranscriptionError::Case::invalidSampleRate);
      EXPECT_NE(e.localizedDescription().find("sample rate"), std::string::npos);
    }
  }
  // The rate is checked before any model is loaded, so nothing is downloaded.
  EXPECT_TRUE(engine.downloads().empty());
}

TEST(Resampling, CountsAndExactValues) {
  struct Case {
    std::size_t in;
    double from;
    std::size_t out;
  } cases[] = {
      {48000, 48000, 16000}, {44100, 44100, 16000}, {1000, 44100, 362}, {8000, 8000, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<float> input(c.in);
    // A repeating 0.00 to 0.99 ramp gives the samples distinct values, so the last one can be
    // compared.
    for (std::size_t i = 0; i < c.in; ++i) input[i] = static_cast<float>(i % 100) / 100.0f;
    auto output = TranscriptionService::resample(input, c.from, 16000);
    EXPECT_EQ(output.size(), c.out);
    if (c.from < 16000) {
      // When upsampling, the output ends on the input's last value.
      EXPECT_EQ(output.back(), input.back());
    }
  }
  // Doubling the rate adds a midpoint between each pair of samples, and the last value is repeated
  // once there is nothing after it.
  EXPECT_EQ(TranscriptionService::resample({0, 1, 2, 3}, 8000, 16000),
            (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
}

}  // namespace
}  // namespace dictello
