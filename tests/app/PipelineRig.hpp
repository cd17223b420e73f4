#pragma once
// The application delegate on the fake desktop, for tests of the dictation pipeline: the
// fake backend, a scripted speech engine (or another engine, or another transcription
// service), an overlay that counts its fades and keeps its notices, a temporary home and model
// store, and helpers that move virtual time and let the hand-driven threads settle.

#include "app/Composition/AppDelegate.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "tests/app/ScriptedSpeechEngine.hpp"
#include "tests/support/TempDir.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dictello::testing {

class CountingOverlay final : public OverlayControlling {
 public:
  CountingOverlay(int& shows, int& hides, std::vector<std::string>& notices)
      : shows_(shows), hides_(hides), notices_(notices) {}
  void show() override { ++shows_; }
  void hide() override { ++hides_; }
  void showNotice(const std::string& title, const std::string& detail) override {
    notices_.push_back(title + ": " + detail);
  }

 private:
  int& shows_;
  int& hides_;
  std::vector<std::string>& notices_;
};

class Pipeline {
 public:
  // With no transcription service, a TranscriptionService over `speechEngine`, or over
  // the scripted `engine` when that is null too.
  explicit Pipeline(std::shared_ptr<TranscriptionServiceProtocol> transcription = nullptr,
                    SpeechEngine* speechEngine = nullptr) {
    Logger::startNewRunForTesting();  // each pipeline is a run: its log file is in its home
    if (!transcription) {
      transcription = std::make_shared<TranscriptionService>(speechEngine ? *speechEngine : engine,
                                                             desktop.userDefaults, desktop.clock);
    }
    delegate = std::make_unique<AppDelegate>(
        desktop.services(), std::move(transcription),
        [this](AppState&) { return std::make_unique<CountingOverlay>(shows, hides, notices); });
    onboardingRequests = desktop.notificationCenter.addObserver(Notifications::openOnboarding,
                                                                [this] { ++openOnboardingPosts; });
    desktop.pasteboard.copyText("the user's own");
  }
  ~Pipeline() { desktop.settle(); }

  void launch(bool onboardingComplete) {
    desktop.userDefaults.setBool("isOnboardingComplete", onboardingComplete);
    delegate->applicationDidFinishLaunching();
    desktop.settle();
  }
  // Moves time to `uptime` (running what falls due), then lets the threads settle.
  void at(double uptime, const std::function<void()>& action = {}) {
    desktop.mainQueue.advanceTo(uptime);
    if (action) action();
    desktop.settle();
  }
  // Feeds `frames` frames of 16 kHz mono audio in one buffer.
  void feed(std::uint32_t frames) {
    desktop.audioInput.deliver({std::vector<float>(frames, 0.25f)});
  }
  // Holds the key from `down` to `up`, feeding `frames` frames 0.25 s after the press.
  void dictate(double down, double up, std::uint32_t frames) {
    at(down, [&] { desktop.modifierTap.press(platform::mac::kRightOption); });
    at(down + 0.25, [&] { feed(frames); });
    at(up, [&] { desktop.modifierTap.release(platform::mac::kRightOption); });
  }
  std::vector<std::string> linesFrom(std::size_t first) const {
    auto all = desktop.systemLog.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
  std::size_t lineCount() const { return desktop.systemLog.lines().size(); }
  AppState& state() { return delegate->appState(); }

  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment{
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}}};
  platform::FakeDesktop desktop;
  ScriptedSpeechEngine engine;
  int shows = 0, hides = 0, openOnboardingPosts = 0;
  std::vector<std::string> notices;  // "title: detail"
  std::unique_ptr<AppDelegate> delegate;
  platform::CancelToken onboardingRequests;
};

}  // namespace dictello::testing
