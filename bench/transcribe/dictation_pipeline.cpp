// One recording dictated through the application's pipeline, as korvane-transcribe's
// counterpart in bench/transcribe/compare: the application object on the fake desktop (as
// bench/pipeline_bench.cpp drives it) with the real speech engine (KorvaneSpeechEngine),
// which loads the v2 set from the engine's store ($XDG_DATA_HOME/Korvane/Models) at launch
// and runs its warm-up recognition; then Right Alt held while the recording's samples arrive
// at 16 kHz, and released. Virtual time, so the pipeline's fixed waits (0.15 s) cost nothing.
//   dictation_pipeline <file.wav>
// Prints one line: "load_s <s> dictation_s <s> total_s <s> VmHWM_MB <MiB>" (the launch's
// load and warm-up, the release to the posted paste, the whole run from the start of the
// process, its peak resident memory), then the pasted text on a line of its own.

#include "app/Composition/AppDelegate.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "engine/Shared/WavFile.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "bench/ProcessStatus.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto processStart = Clock::now();
  if (argc != 2) {
    std::cerr << "usage: dictation_pipeline <file.wav>\n";
    return 2;
  }
  try {
    const korvane::WavAudio audio = korvane::WavFile::read(argv[1]);
    if (audio.sampleRate != 16000 || audio.channels != 1) {
      std::cerr << "dictation_pipeline: the recording is not 16 kHz mono\n";
      return 1;
    }
    platform::FakeDesktop desktop;
    desktop.audioInput.setFormat({16000, 1});
    desktop.userDefaults.setBool("isOnboardingComplete", true);
    dictello::AsrModelInfo::setActiveModel(desktop.userDefaults, dictello::AsrModelInfo::v2);
    dictello::KorvaneSpeechEngine engine;
    auto service = std::make_shared<dictello::TranscriptionService>(engine, desktop.userDefaults,
                                                                    desktop.clock);
    dictello::AppDelegate delegate(desktop.services(), service);

    const auto loadStart = Clock::now();
    delegate.applicationDidFinishLaunching();
    desktop.settle();
    const double loadSeconds = secondsSince(loadStart);
    if (!service->currentModel()) {
      std::cerr << "dictation_pipeline: the launch loaded no model\n";
      return 1;
    }

    desktop.mainQueue.advanceTo(1.0);
    desktop.modifierTap.press(platform::mac::kRightOption);
    desktop.settle();
    desktop.mainQueue.advanceTo(1.25);
    constexpr std::size_t kBuffer = 1024;
    for (std::size_t at = 0; at < audio.samples.size(); at += kBuffer) {
      const auto end = std::min(audio.samples.size(), at + kBuffer);
      desktop.audioInput.deliver(
          {std::vector<float>(audio.samples.begin() + at, audio.samples.begin() + end)});
    }
    desktop.mainQueue.advanceTo(1.25 + static_cast<double>(audio.samples.size()) / 16000);
    const auto strokes = desktop.keyEventPoster.strokes().size();

    const auto releaseStart = Clock::now();
    desktop.modifierTap.release(platform::mac::kRightOption);
    desktop.settle();
    desktop.mainQueue.advance(0.15 + 1e-9);
    const double dictationSeconds = secondsSince(releaseStart);
    if (desktop.keyEventPoster.strokes().size() == strokes) {
      std::cerr << "dictation_pipeline: no paste after the release\n";
      return 1;
    }
    const std::string text = desktop.pasteboard.plainText().value_or("");
    std::printf("load_s %.3f dictation_s %.3f total_s %.3f VmHWM_MB %.0f\n%s\n", loadSeconds,
                dictationSeconds, secondsSince(processStart),
                benchsupport::statusMegabytes("VmHWM"), text.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "dictation_pipeline: " << platform::describe(e) << "\n";
    return 1;
  }
}
