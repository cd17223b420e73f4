/*
 * Drives the AppDelegate end to end on the fake desktop through the Pipeline rig. Each test
 * launches it, moves the fake clock with p.at, dictate or settle, and presses or releases Right
 * Option on the fake modifier tap. It feeds audio frames, then checks log lines, AppState, the
 * pasteboard, posted keystrokes and the window policy. FailingTranscription replaces the
 * recognition service when a case needs a recognition that throws. Log lines are usually compared
 * from a count taken just before the action, so only what that action logged is checked.
 */
#include "app/Composition/AppDelegate.hpp"

#include "app/Extensions/StringExtensions.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Models/TranscriptionError.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "tests/app/PipelineRig.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace dictello {
namespace {

namespace mac = platform::mac;
using korvane::AsrModelVersion;
using testing::Pipeline;

// A transcription service whose every recognition fails as `fail` does.
class FailingTranscription final : public TranscriptionServiceProtocol {
 public:
  // Holds the thrower the case wants; transcribe calls it on every recognition.
  explicit FailingTranscription(std::function<void()> fail) : fail_(std::move(fail)) {}
  // loadModel and switchModel do nothing and no model is ever current or loading, so only
  // transcribe affects the tests.
  void loadModel(StatusCallback, ProgressCallback) override {}
  std::string transcribe(const std::vector<std::uint8_t>&, double) override {
    // Every case below throws here, so the empty result is never returned and the delegate always
    // sees an exception.
    fail_();
    return {};
  }
  void switchModel(AsrModelInfo, StatusCallback, ProgressCallback) override {}
  std::optional<AsrModelInfo> currentModel() const override { return std::nullopt; }
  std::optional<AsrModelInfo> loadingModel() const override { return std::nullopt; }

 private:
  std::function<void()> fail_;
};

TEST(Pipeline, OneDictationFromKeyDownToTheRestoredClipboard) {
  Pipeline p;
  p.desktop.audioInput.setFormat({16000, 1});
  // A set-up launch: the expected lines show the audio engine prepared at the 16000 Hz, 1 ch
  // format and the model downloaded at startup.
  p.launch(true);
  EXPECT_EQ(p.linesFrom(0),
            (std::vector<std::string>{
                "[Dictello] App launched",
                "[Dictello] Onboarding complete \u2014 starting services",
                "[AudioService] Preparing engine: 16000Hz, 1 ch",
                "[AudioService] Engine running \u2014 ready for instant capture",
                "[Dictello] Hotkey listening (CGEvent tap) \u2014 hold Right \u2325 to dictate",
                "[Dictello] Pipeline ready. Hold Right \u2325 to dictate.",
                "[Transcription] Downloading Parakeet v2...",
                "[Transcription] Parakeet v2 ready in 0.0s",
            }));
  // A set-up launch sets only the accessory policy and starts the updater once.
  EXPECT_EQ(p.desktop.application.policyHistory(),
            std::vector<platform::ActivationPolicy>{platform::ActivationPolicy::accessory});
  EXPECT_EQ(p.desktop.updater.startCount(), 1u);

  auto before = p.lineCount();
  p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
  EXPECT_EQ(p.state().dictationStatus(), DictationStatus::listening);
  // 8000 frames at 16000 Hz is 0.5 s, and at four bytes a frame it is the 32000 bytes logged at
  // Capture OFF. The recognizer is then logged with 24000 samples (1.5 s), 16000 more than were
  // captured.
  p.at(1.25, [&] { p.feed(8000); });
  p.at(2.0, [&] { p.desktop.modifierTap.release(mac::kRightOption); });
  EXPECT_EQ(p.state().dictationStatus(), DictationStatus::idle);
  EXPECT_EQ(p.linesFrom(before),
            (std::vector<std::string>{
                "[Dictello] Right \u2325 HELD",
                "[Dictello] >>> START",
                "[AudioService] Capture ON",
                "[Dictello] Right \u2325 RELEASED",
                "[Dictello] >>> STOP",
                "[AudioService] Capture OFF \u2014 32000 bytes (0.5s)",
                "[Dictello] Audio: 0.5s \u2014 transcribing...",
                "[Transcription] Transcribing 24000 samples (1.5s)...",
                "[Transcription] Done in 0.00s: \"hello world\" (confidence: 0.85)",
                "[Dictello] \u2713 \"hello world\"",
            }));
  EXPECT_EQ(p.state().lastTranscription(), "hello world");
  // Both counters start from zero, so one two-word result sets each to 2.
  EXPECT_EQ(p.state().wordsToday(), 2);
  EXPECT_EQ(p.state().totalWords(), 2);
  EXPECT_EQ(p.shows, 3);  // at the start, then through the observation of listening and processing
  EXPECT_EQ(p.hides, 2);

  // Inserted 0.05 s after the result; pasted 0.1 s later; the clipboard back 0.5 s after that.
  std::vector<std::string> pasted;
  // Records what the pasteboard holds when each keystroke is posted, which proves the paste sees
  // the dictated text and not the restored clipboard.
  p.desktop.keyEventPoster.setOnStroke(
      [&](const auto&) { pasted.push_back(p.desktop.pasteboard.plainText().value_or("")); });
  // Released at 2.0, the text reaches the pasteboard at 2.05 but not at 2.049. The paste keystroke
  // follows at 2.15, and the user's text is back by 2.65, before the check at 2.7.
  p.at(2.049);
  EXPECT_EQ(p.desktop.pasteboard.plainText(), "the user's own");
  p.at(2.05);
  EXPECT_EQ(p.desktop.pasteboard.plainText(), "hello world");
  p.at(2.7);
  ASSERT_EQ(p.desktop.keyEventPoster.strokes().size(), 1u);
  EXPECT_DOUBLE_EQ(p.desktop.keyEventPoster.strokes()[0].uptime, 2.15);
  EXPECT_EQ(pasted, std::vector<std::string>{"hello world"});
  EXPECT_EQ(p.desktop.pasteboard.plainText(), "the user's own");

  // The next dictation's text starts with a space; the total is kept in the defaults.
  p.dictate(3.0, 4.0, 8000);
  p.at(5.0);
  EXPECT_EQ(pasted, (std::vector<std::string>{"hello world", " hello world"}));
  EXPECT_EQ(p.desktop.userDefaults.integer("totalWords"), 4);
}

TEST(Pipeline, RecordingsShorterThanThreeTenthsOfASecondAreDropped) {
  // Frames are at 16000 Hz and four bytes each. 4640 frames is 0.29 s and 18560 bytes: it is
  // logged rounded to 0.3 s yet still dropped. 4800 frames is exactly 0.3 s and 19200 bytes, and
  // it is kept. The cut-off goes by the exact length, not the rounded one shown.
  struct Case {
    const char* name;
    std::uint32_t frames;  // fed 0.25 s after the press (the capture drops its first 0.2 s)
    std::vector<std::string> lines;
    bool recognised;
  } cases[] = {
      {"no audio at all",
       0,
       {"[Dictello] >>> STOP", "[AudioService] Capture OFF \u2014 0 bytes (0.0s)",
        "[Dictello] No audio data"},
       false},
      {"0.29 s, shown as 0.3 s",
       4640,
       {"[Dictello] >>> STOP", "[AudioService] Capture OFF \u2014 18560 bytes (0.3s)",
        "[Dictello] Too short (0.3s)"},
       false},
      {"exactly 0.3 s",
       4800,
       {"[Dictello] >>> STOP", "[AudioService] Capture OFF \u2014 19200 bytes (0.3s)",
        "[Dictello] Audio: 0.3s \u2014 transcribing..."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.desktop.audioInput.setFormat({16000, 1});
    p.launch(true);
    p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    if (c.frames > 0) p.at(1.25, [&] { p.feed(c.frames); });
    // The release is made directly, outside p.at, so the lines and state can be read before the
    // queued recognition runs.
    p.desktop.mainQueue.advanceTo(2.0);
    auto before = p.lineCount();
    p.desktop.modifierTap.release(mac::kRightOption);
    p.desktop.mainQueue.runUntilIdle();
    auto expected = c.lines;
    expected.insert(expected.begin(), "[Dictello] Right \u2325 RELEASED");
    EXPECT_EQ(p.linesFrom(before), expected);
    // A kept recording leaves the delegate processing with one recognition task pending. A dropped
    // one returns to idle at once with none.
    EXPECT_EQ(p.state().dictationStatus(),
              c.recognised ? DictationStatus::processing : DictationStatus::idle);
    EXPECT_EQ(p.desktop.taskPool.pendingCount(), c.recognised ? 1u : 0u);
    // Once the pending work has run, every case is idle with hides at 2, whether the recording was
    // dropped or recognised.
    p.desktop.settle();
    EXPECT_EQ(p.state().dictationStatus(), DictationStatus::idle);
    EXPECT_EQ(p.hides, 2);
  }
}

TEST(Pipeline, APressWhileProcessingAndItsReleaseWhileIdleChangeNothing) {
  Pipeline p;
  p.desktop.audioInput.setFormat({16000, 1});
  p.launch(true);
  auto& main = p.desktop.mainQueue;
  auto& tap = p.desktop.modifierTap;
  main.advanceTo(1.0);
  tap.press(mac::kRightOption);
  main.runUntilIdle();
  main.advanceTo(1.25);
  p.feed(8000);
  main.advanceTo(2.0);
  tap.release(mac::kRightOption);
  main.runUntilIdle();
  // The first dictation is left mid-recognition: released with 0.5 s of audio and not yet settled.
  ASSERT_EQ(p.state().dictationStatus(), DictationStatus::processing);

  auto before = p.lineCount();
  main.advanceTo(2.5);
  // A press during processing is logged as HELD but must start no capture. The recognition then
  // finishes with the key still down, so the later release arrives while idle.
  tap.press(mac::kRightOption);
  main.runUntilIdle();
  p.desktop.settle();  // the recognition ends while the key is held
  ASSERT_EQ(p.state().dictationStatus(), DictationStatus::idle);
  p.at(3.0, [&] { tap.release(mac::kRightOption); });

  auto lines = p.linesFrom(before);
  EXPECT_EQ(lines.front(), "[Dictello] Right \u2325 HELD");
  EXPECT_EQ(lines.back(), "[Dictello] Right \u2325 RELEASED");
  // Neither the ignored press nor its release may log a START/STOP marker or a Capture line.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(">>>"), std::string::npos) << line;
    EXPECT_EQ(line.find("Capture"), std::string::npos) << line;
  }
  EXPECT_EQ(p.state().dictationStatus(), DictationStatus::idle);
}

TEST(Pipeline, ResultsAreCountedAndInsertedOnlyOutsideTryItMode) {
  // words is the expected value of both today's count and the total, and inserted says whether one
  // paste keystroke is posted. Runs of white space count as one gap and control characters are
  // dropped, so "a\tb\x1b" is two words.
  struct Case {
    const char* name;
    std::string recognised;
    bool tryIt;
    std::int64_t words;
    bool inserted;
  } cases[] = {
      {"two spaces are one gap", "a  b", false, 2, true},
      {"a tab is a space, and control characters go", "a\tb\x1b", false, 2, true},
      {"only white space is no result", " \n ", false, 0, false},
      {"try-it mode counts but does not insert", "try it out", true, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.desktop.audioInput.setFormat({16000, 1});
    p.launch(true);
    p.engine.text = c.recognised;
    // Try-it mode is switched after launch and before the dictation.
    p.state().setIsInTryItMode(c.tryIt);
    auto before = p.lineCount();
    p.dictate(1.0, 2.0, 8000);
    p.at(3.0);
    EXPECT_EQ(p.state().wordsToday(), c.words);
    EXPECT_EQ(p.state().totalWords(), c.words);
    auto lines = p.linesFrom(before);
    // Builds the text the delegate should log and store: control characters removed, then
    // surrounding white space trimmed. For the white-space-only case this is empty, so nothing is
    // logged and lastTranscription stays empty.
    const auto text = trimmingWhitespaceAndNewlines(removingControlCharacters(c.recognised));
    bool logged =
        std::find(lines.begin(), lines.end(), "[Dictello] \u2713 \"" + text + "\"") != lines.end();
    EXPECT_EQ(logged, c.words > 0);
    EXPECT_EQ(p.state().lastTranscription(), c.words > 0 ? text : "");
    EXPECT_EQ(p.desktop.keyEventPoster.strokes().size(), c.inserted ? 1u : 0u);
    EXPECT_EQ(p.state().dictationStatus(), DictationStatus::idle);
  }
}

TEST(Pipeline, FailuresOfRecognitionReturnToIdle) {
  struct Case {
    const char* name;
    std::shared_ptr<TranscriptionServiceProtocol> service;
    std::string line;
    // onboardingPosts counts requests for the onboarding window, and only the model-not-loaded
    // error makes one.
    int onboardingPosts;
  } cases[] = {
      {"no model: the onboarding window is asked for",
       std::make_shared<FailingTranscription>([] { throw TranscriptionError::modelNotLoaded(); }),
       "[Dictello] No model \u2014 opening settings", 1},
      {"any other failure is logged with its description",
       std::make_shared<FailingTranscription>(
           [] { throw platform::Error("ASR", 1, "ASR processing failed: decoder"); }),
       "[Dictello] Transcription error: ASR processing failed: decoder", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rig is built around the failing service instead of its default engine.
    Pipeline p(c.service);
    p.desktop.audioInput.setFormat({16000, 1});
    p.launch(true);
    p.dictate(1.0, 2.0, 8000);
    EXPECT_EQ(p.linesFrom(0).back(), c.line);
    EXPECT_EQ(p.openOnboardingPosts, c.onboardingPosts);
    EXPECT_EQ(p.state().dictationStatus(), DictationStatus::idle);
    // A failure ends idle, with hides at 2 as in the other pipeline tests.
    EXPECT_EQ(p.hides, 2);
  }

  // A failed on-demand download reaches the log with the engine's description.
  Pipeline p;
  p.desktop.audioInput.setFormat({16000, 1});
  // A first launch downloads no model at startup, so this dictation makes the service download on
  // demand. The engine's failure text then follows the Transcription error prefix in the log.
  p.launch(false);
  p.engine.onDownload = [](AsrModelVersion) {
    throw korvane::AsrModelsError::downloadFailed("offline");
  };
  p.dictate(6.0, 7.0, 8000);
  EXPECT_EQ(p.linesFrom(0).back(),
            "[Dictello] Transcription error: Failed to download ASR models: offline");
}

TEST(Pipeline, TheStartupLoadTriesThreeTimesTwoSecondsApart) {
  // failures is how many download attempts throw before one succeeds.
  for (int failures : {3, 1}) {
    SCOPED_TRACE(failures);
    Pipeline p;
    std::vector<double> attempts;
    p.engine.onDownload = [&](AsrModelVersion) {
      attempts.push_back(p.desktop.clock.uptime());
      // attempts already includes this call. With failures = 1, the first attempt at 0 s throws
      // and the second, at 2 s, succeeds.
      if (static_cast<int>(attempts.size()) <= failures) {
        throw korvane::AsrModelsError::downloadFailed("offline");
      }
    };
    p.launch(true);
    // The step to 10.0 shows that no fourth attempt follows the third failure at 4 s.
    p.at(2.0);
    p.at(4.0);
    p.at(10.0);
    std::vector<std::string> failed;
    for (auto& line : p.linesFrom(0)) {
      if (line.rfind("[Dictello] Model load attempt", 0) == 0) failed.push_back(line);
    }
    if (failures == 3) {
      EXPECT_EQ(attempts, (std::vector<double>{0, 2, 4}));
      EXPECT_EQ(
          failed,
          (std::vector<std::string>{
              "[Dictello] Model load attempt 1 failed: Failed to download ASR models: offline",
              "[Dictello] Model load attempt 2 failed: Failed to download ASR models: offline",
              "[Dictello] Model load attempt 3 failed: Failed to download ASR models: offline"}));
    } else {
      EXPECT_EQ(attempts, (std::vector<double>{0, 2}));
      EXPECT_EQ(failed.size(), 1u);
    }
    // Retrying the model load never creates the hotkey tap again.
    EXPECT_EQ(p.desktop.modifierTap.createCalls(), 1u);
  }
}

TEST(Pipeline, AHotkeyWatchThatCannotStartLeavesThePipelineNotReadyAndTheStateSaysWhy) {
  using Cause = platform::UntrustedReason::Cause;
  struct Case {
    const char* name;
    // The reason the menu-bar window is given: the desktop's, or, for keyWatchFailed, the
    // watch's own.
    platform::UntrustedReason reason;
    const char* tapLine;
  };
  const Case cases[] = {
      {"a Wayland session", platform::UntrustedReason{Cause::waylandSession, {}},
       "[HotkeyService] CGEvent tap failed \u2014 this is a Wayland session; watching the "
       "hotkey and pasting need an X11 session"},
      {"an X server without XInput 2.1", platform::UntrustedReason{Cause::noXInput21, ":3"},
       "[HotkeyService] CGEvent tap failed \u2014 the X display \":3\" does not offer XInput "
       "2.1"},
      {"a watch that failed for a cause of its own",
       platform::UntrustedReason{Cause::keyWatchFailed, {}, "pipe2 failed: Bad file"},
       "[HotkeyService] CGEvent tap failed \u2014 the hotkey cannot be watched: pipe2 failed: "
       "Bad file"},
  };
  for (const Case& c : cases) {
    // Each cause is tried on a set-up launch and on a first launch, and the outcome must be the
    // same.
    for (bool onboardingComplete : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (onboardingComplete ? ", set up" : ", first launch"));
      Pipeline p;
      p.desktop.modifierTap.setPermitted(false);
      // Wayland and missing XInput 2.1 come from the desktop's accessibility check. A watch
      // failure comes from the tap itself, and accessibility only reports untrusted without a
      // reason.
      if (c.reason.cause != Cause::keyWatchFailed) {
        p.desktop.accessibilityAccess.setUntrusted(c.reason);
      } else {
        p.desktop.modifierTap.setFailure(c.reason.error);
        p.desktop.accessibilityAccess.setTrusted(false);
      }
      p.launch(onboardingComplete);
      const auto lines = p.linesFrom(0);
      const auto tapLine = std::find(lines.begin(), lines.end(), c.tapLine);
      ASSERT_NE(tapLine, lines.end());
      // The not-ready line must come straight after the tap failure line, so the next iterator is
      // checked before it is dereferenced.
      ASSERT_NE(tapLine + 1, lines.end());
      EXPECT_EQ(*(tapLine + 1),
                "[Dictello] Pipeline not ready: the hotkey cannot be watched, so no dictation "
                "can start");
      for (const auto& line : lines) EXPECT_EQ(line.find("Pipeline ready"), std::string::npos);
      // The state keeps the exact reason, including the display name or the watch's error text.
      EXPECT_EQ(p.state().hotkeyUnavailableReason(), c.reason);
    }
  }
  // A watch that starts leaves no reason behind.
  Pipeline p;
  p.launch(true);
  EXPECT_EQ(p.state().hotkeyUnavailableReason(), std::nullopt);
}

TEST(Pipeline, AFirstLaunchBringsTheOnboardingWindowUp) {
  struct Case {
    const char* name;
    std::string identifier;
    std::string title;
    bool matches;
  } cases[] = {
      {"by identifier", "onboarding", "", true},
      {"by title, without an identifier", "", "Welcome to Dictello", true},
      {"the tests are case-sensitive", "Onboarding", "Hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.launch(false);
    EXPECT_EQ(p.linesFrom(0),
              (std::vector<std::string>{
                  "[Dictello] App launched",
                  "[Dictello] First launch \u2014 deferring to onboarding",
                  "[Dictello] Hotkey listening (CGEvent tap) \u2014 hold Right \u2325 to dictate",
                  "[Dictello] Pipeline ready. Hold Right \u2325 to dictate.",
              }));
    EXPECT_EQ(p.desktop.application.policyHistory(),
              (std::vector<platform::ActivationPolicy>{platform::ActivationPolicy::accessory,
                                                       platform::ActivationPolicy::regular}));
    EXPECT_EQ(p.openOnboardingPosts, 1);
    EXPECT_EQ(p.desktop.modifierTap.createCalls(), 1u);
    // A first launch starts the hotkey watch but downloads no model.
    EXPECT_TRUE(p.engine.downloads().empty());

    // A status-bar window exists before the candidate and must never be taken for the onboarding
    // window.
    p.desktop.application.addWindow("", "Dictello", "StatusBarWindow");
    p.at(0.7);
    // The window is added at 0.7 s. By 0.9 s a match has been made key and centred, and the
    // application has been activated once.
    auto window = p.desktop.application.addWindow(c.identifier, c.title);
    p.at(0.9);
    EXPECT_EQ(window->makeKeyCalls(), c.matches ? 1u : 0u);
    EXPECT_EQ(window->centerCalls(), c.matches ? 1u : 0u);
    EXPECT_EQ(p.desktop.application.activationCount(), c.matches ? 1u : 0u);
    p.at(4.79);
    // With no match, the application stays unactivated up to 4.79 s.
    EXPECT_EQ(p.desktop.application.activationCount(), c.matches ? 1u : 0u);
    p.at(4.8);  // the sixteenth tick gives up and activates anyway
    EXPECT_EQ(p.desktop.application.activationCount(), 1u);
    // After that nothing repeats: there is still one activation, and a matched window is made key
    // only once.
    p.at(10.0);
    EXPECT_EQ(p.desktop.application.activationCount(), 1u);
    EXPECT_EQ(window->makeKeyCalls(), c.matches ? 1u : 0u);
  }
}

TEST(Pipeline, ClosingTheLastWindowReturnsToAccessoryHalfASecondLater) {
  for (bool anotherStays : {false, true}) {
    SCOPED_TRACE(anotherStays ? "another window stays" : "only the status bar stays");
    Pipeline p;
    p.launch(false);
    // The status-bar window does not count as a window that keeps the application regular.
    p.desktop.application.addWindow("", "", "NSStatusBarWindow");
    auto onboarding = p.desktop.application.addWindow("onboarding", "Welcome to Dictello");
    if (anotherStays) p.desktop.application.addWindow("settings", "Dictello Settings");
    p.at(5.0, [&] { onboarding->close(); });
    auto policies = p.desktop.application.policyHistory().size();
    // Nothing changes in the first 0.49 s after the close. At 5.5 s the policy returns to
    // accessory unless the settings window is still open.
    p.at(5.49);
    EXPECT_EQ(p.desktop.application.policyHistory().size(), policies);
    p.at(5.5);
    EXPECT_EQ(
        p.desktop.application.activationPolicy(),
        anotherStays ? platform::ActivationPolicy::regular : platform::ActivationPolicy::accessory);
  }
}

TEST(Pipeline, FinishingOnboardingPreparesTheMicrophoneWhenAllowed) {
  struct Case {
    const char* name;
    platform::MicrophoneAuthorization microphone;
    platform::AudioFormat format;
    std::vector<std::string> lines;
  } cases[] = {
      {"authorised",
       platform::MicrophoneAuthorization::authorized,
       {48000, 1},
       {"[AudioService] Preparing engine: 48000Hz, 1 ch",
        "[AudioService] Engine running \u2014 ready for instant capture",
        "[Dictello] Onboarding setup complete \u2014 services ready"}},
      {"an unusable input",
       platform::MicrophoneAuthorization::authorized,
       {0, 0},
       {"[AudioService] Preparing engine: 0Hz, 0 ch",
        "[Dictello] Audio engine failed: Invalid audio input format \u2014 check microphone "
        "permission",
        "[Dictello] Onboarding setup complete \u2014 services ready"}},
      {"not allowed",
       platform::MicrophoneAuthorization::denied,
       {48000, 1},
       {"[Dictello] Onboarding setup complete \u2014 services ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.launch(false);
    // Access and format are set after launch, so only finishOnboardingSetup reacts to them.
    p.desktop.microphoneAccess.setStatus(c.microphone);
    p.desktop.audioInput.setFormat(c.format);
    auto before = p.lineCount();
    // A {0, 0} input fails to start the engine, yet setup still reports complete. Denied access
    // skips the audio engine altogether, and no case downloads a model.
    p.delegate->finishOnboardingSetup();
    EXPECT_EQ(p.linesFrom(before), c.lines);
    EXPECT_TRUE(p.engine.downloads().empty());
  }
}

TEST(Pipeline, TheLogFileKeepsTheRunThroughTheDelegatesTeardown) {
  Pipeline p;
  p.launch(true);
  const auto file = p.home.path() / ".dictello.log";
  // A load or recognition still running at quit logs after the delegate has gone.
  p.delegate.reset();
  Logger::log("[Transcription] Model load failed: %@", "cancelled at quit");

  const auto content = testsupport::readFile(file);
  // Each line is matched from its closing bracket to its newline, so the prefix the logger writes
  // before it is not checked.
  EXPECT_NE(content.find("] [Dictello] App launched\n"), std::string::npos) << content;
  EXPECT_NE(content.find("] [Transcription] Model load failed: cancelled at quit\n"),
            std::string::npos)
      << content;
}

}  // namespace
}  // namespace dictello
