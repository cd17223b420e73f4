// The dictation pipeline's own costs, on the fake desktop (virtual time, so the pipeline's
// fixed waits cost nothing here; they are 0.05 s before the insertion and 0.1 s before the
// paste, 0.15 s in all) with a recognizer that answers at once:
//  - BM_ReleaseToPaste: CPU time from the key's release to the posted paste, for a
//    recording of the given seconds at 48 kHz: the stop of the capture, the hop to the
//    task pool, resampling to 16 kHz and padding, the hops back, the pasteboard save and
//    write. Recognition itself is not in it.
//  - BM_CaptureMemoryPerMinute: the capture buffer after one minute of audio at the given
//    rate, mono: bytes kept and bytes the buffer holds (its capacity).
// Counters: audio_s, kept_MB, capacity_MB.

#include "app/Composition/AppDelegate.hpp"
#include "app/Services/AudioService.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "tests/support/TempDir.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace dictello;

// Loads nothing and recognises every recording as the same two words, at once.
class InstantEngine final : public SpeechEngine {
  struct Models final : ModelSet {};
  struct Instant final : Recognizer {
    void initialize(std::shared_ptr<ModelSet>) override {}
    Recognition transcribe(const std::vector<float>&, std::stop_token) override {
      return {"hello world", 0.9f};
    }
    void cleanup() override {}
  };

 public:
  std::shared_ptr<ModelSet> downloadAndLoad(korvane::AsrModelVersion, ProgressHandler,
                                            std::stop_token) override {
    return std::make_shared<Models>();
  }
  std::shared_ptr<Recognizer> makeRecognizer() override { return std::make_shared<Instant>(); }
};

void BM_ReleaseToPaste(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment(
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}});
  platform::FakeDesktop desktop;
  desktop.audioInput.setFormat({48000, 1});
  desktop.userDefaults.setBool("isOnboardingComplete", true);
  InstantEngine engine;
  auto service =
      std::make_shared<TranscriptionService>(engine, desktop.userDefaults, desktop.clock);
  AppDelegate delegate(desktop.services(), service);
  delegate.applicationDidFinishLaunching();
  desktop.settle();
  const std::vector<float> buffer(1024, 0.25f);
  const auto buffers = static_cast<std::size_t>(seconds * 48000 / 1024);

  double t = 1.0;
  for (auto _ : state) {
    state.PauseTiming();
    desktop.mainQueue.advanceTo(t);
    desktop.modifierTap.press(platform::mac::kRightOption);
    desktop.settle();
    desktop.mainQueue.advanceTo(t + 0.25);
    for (std::size_t i = 0; i < buffers; ++i) desktop.audioInput.deliver({buffer});
    desktop.mainQueue.advanceTo(t + 0.25 + seconds);
    auto strokes = desktop.keyEventPoster.strokes().size();
    state.ResumeTiming();

    desktop.modifierTap.release(platform::mac::kRightOption);
    desktop.settle();
    desktop.mainQueue.advance(0.15 + 1e-9);

    state.PauseTiming();
    if (desktop.keyEventPoster.strokes().size() == strokes) {
      state.SkipWithError("no paste after the release");
      break;
    }
    desktop.mainQueue.advance(1.0);  // the clipboard's restore
    t = desktop.clock.uptime() + 1.0;
    state.ResumeTiming();
  }
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_ReleaseToPaste)->Arg(2)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_CaptureMemoryPerMinute(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment({{"HOME", home.path().string()}});
  platform::VirtualClock clock;
  platform::ManualMainQueue mainQueue(clock);
  platform::FakeAudioInput input;
  input.setFormat({rate, 1});
  AudioService audio(input, clock, mainQueue);
  const std::vector<float> buffer(1024, 0.25f);
  const auto buffers = static_cast<std::size_t>(60 * rate / 1024);
  std::size_t kept = 0, capacity = 0;
  for (auto _ : state) {
    clock.setUptime(clock.uptime() + 10);
    audio.startCapture();
    clock.setUptime(clock.uptime() + 1);
    for (std::size_t i = 0; i < buffers; ++i) input.deliver({buffer});
    auto captured = audio.stopCapture();
    kept = captured->data.size();
    capacity = captured->data.capacity();
    benchmark::DoNotOptimize(captured);
  }
  state.counters["kept_MB"] = static_cast<double>(kept) / 1e6;
  state.counters["capacity_MB"] = static_cast<double>(capacity) / 1e6;
}
BENCHMARK(BM_CaptureMemoryPerMinute)
    ->Arg(16000)
    ->Arg(44100)
    ->Arg(48000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
