// The capture on the session's sound server, from the source to the samples that the
// transcription service hands to the recognizer.
#include "app/Services/AudioService.hpp"
#include "app/Services/TranscriptionService.hpp"

#include "platform/base/Environment.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/pulse/PulseAudioInput.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/ScriptedSpeechEngine.hpp"
#include "tests/support/PulseTestSource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

namespace dictello {
namespace {

using namespace std::chrono_literals;

// The PulseAudio input, with a count of the audio its tap has received, so that a test
// waits for sound to have come through rather than for a time.
class ObservedInput final : public platform::AudioInput {
 public:
  explicit ObservedInput(platform::PulseAudioInput& input) : input_(input) {}

  platform::AudioFormat inputFormat() override { return input_.inputFormat(); }
  void installTap(std::uint32_t framesPerBuffer, platform::AudioFormat format,
                  TapBlock block) override {
    input_.installTap(framesPerBuffer, format, [this, block](const platform::AudioBuffer& buffer) {
      block(buffer);
      std::lock_guard lock(mutex_);
      seconds_ += buffer.frameLength / buffer.format.sampleRate;
      changed_.notify_all();
    });
  }
  void removeTap() override { input_.removeTap(); }
  bool hasTap() const override { return input_.hasTap(); }
  void start() override { input_.start(); }
  void stop() override { input_.stop(); }
  void setFailureHandler(FailureHandler handler) override {
    input_.setFailureHandler(std::move(handler));
  }

  // Waits (up to 20 s of real time, for a loaded machine) until `done` holds, then until
  // `more` seconds of audio have come through after that.
  template <typename Condition>
  bool waitUntilThenFor(Condition done, double more) {
    std::unique_lock lock(mutex_);
    double since = -1;
    return changed_.wait_for(lock, 20s, [&] {
      if (since < 0 && done()) since = seconds_;
      return since >= 0 && seconds_ - since >= more;
    });
  }

 private:
  platform::PulseAudioInput& input_;
  std::mutex mutex_;
  std::condition_variable changed_;
  double seconds_ = 0;  // guarded by mutex_
};

std::vector<float> tone(double frequency, double rate, double seconds, float level) {
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        level * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  }
  return samples;
}

double energy(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

// The session's sound server, and its folder for the fed source's pipe, kept in the
// sandbox's environment.
std::map<std::string, std::string> sessionSound() {
  std::map<std::string, std::string> values;
  for (const char* name : {"PULSE_SERVER", "DICTELLO_SESSION_DIR"}) {
    if (auto value = platform::environmentValue(name)) values.emplace(name, *value);
  }
  return values;
}

class AudioServiceOnPulseTest : public ::testing::Test, public testing::LogSandbox {
 protected:
  AudioServiceOnPulseTest() : LogSandbox(sessionSound()) {}
  void SetUp() override {
    if (!platform::environmentValue("PULSE_SERVER")) {
      GTEST_SKIP() << "PULSE_SERVER is not set: run under scripts/test-session";
    }
  }

  platform::ManualMainQueue mainQueue{clock};
  platform::InMemoryUserDefaults defaults;
  testing::ScriptedSpeechEngine engine;
};

// A source at 48 kHz holds sound far above the speech band (hiss, fan noise); taken down to
// 16 kHz without a low-pass, a 12 kHz tone would reach the recognizer as a 4 kHz one.
TEST_F(AudioServiceOnPulseTest, SoundAboveTheSpeechBandDoesNotFoldIntoIt) {
  auto source = testsupport::PulseTestSource::fed(48000);
  platform::PulseAudioInput pulse(source->sourceName());
  ObservedInput input(pulse);
  AudioService audio(input, clock, mainQueue);
  TranscriptionService transcription(engine, defaults, clock);

  audio.prepare();
  EXPECT_EQ(systemLog.lines().front(), "[AudioService] Preparing engine: 16000Hz, 1 ch");
  EXPECT_EQ(audio.captureSampleRate(), 16000);

  // The energy of what reaches the recognizer of a second of the tone at the same level.
  auto heard = [&](double frequency) {
    SCOPED_TRACE(frequency);
    clock.advance(10);
    audio.startCapture();
    clock.advance(1);  // past the first 0.2 s, which capture drops
    source->play(tone(frequency, 48000, 1.0, 0.25f));
    EXPECT_TRUE(input.waitUntilThenFor([&] { return source->queuedFrames() == 0; }, 1.0));
    const auto captured = audio.stopCapture();
    EXPECT_TRUE(captured);
    if (!captured) return 0.0;
    EXPECT_EQ(captured->sampleRate, 16000);
    transcription.transcribe(captured->data, captured->sampleRate);
    return energy(engine.recognizers().back()->calls().back());
  };
  const double inBand = heard(1000);
  const double aboveBand = heard(12000);

  EXPECT_NEAR(std::sqrt(inBand / 16000), 0.25 / std::sqrt(2.0), 0.03);  // all of it, once
  EXPECT_GE(10 * std::log10(inBand / std::max(aboveBand, 1e-12)), 30.0)
      << "1 kHz: " << inBand << ", 12 kHz: " << aboveBand;
}

}  // namespace
}  // namespace dictello
