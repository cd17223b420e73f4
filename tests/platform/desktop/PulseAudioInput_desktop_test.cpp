#include "platform/desktop/pulse/PulseAudioInput.hpp"
#include "platform/desktop/pulse/PulseMicrophoneAccess.hpp"

#include "platform/base/Environment.hpp"
#include "platform/base/Error.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::AudioFormat;
using platform::PulseAudioInput;

// What the tap saw, filled on the audio thread.
struct Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> frameLengths;
  std::vector<AudioFormat> formats;
  std::vector<float> channel0;
  std::vector<std::string> failures;

  platform::AudioInput::TapBlock tap() {
    return [this](const AudioBuffer& buffer) {
      std::lock_guard lock(mutex);
      frameLengths.push_back(buffer.frameLength);
      formats.push_back(buffer.format);
      if (buffer.floatChannelData) {
        channel0.insert(channel0.end(), buffer.floatChannelData[0],
                        buffer.floatChannelData[0] + buffer.frameLength);
      }
      changed.notify_all();
    };
  }
  platform::AudioInput::FailureHandler onFailure() {
    return [this](const std::string& description) {
      std::lock_guard lock(mutex);
      failures.push_back(description);
      changed.notify_all();
    };
  }
  // Waits (up to 20 s of real time, for a loaded machine) until the condition holds.
  template <typename Condition>
  bool waitFor(Condition condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return condition(); });
  }
  void clear() {
    std::lock_guard lock(mutex);
    frameLengths.clear();
    formats.clear();
    channel0.clear();
  }
};

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class PulseAudioInputTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::environmentValue("PULSE_SERVER")) {
      GTEST_SKIP() << "PULSE_SERVER is not set: run under scripts/test-session";
    }
  }
};

TEST_F(PulseAudioInputTest, CapturesTheSourceAtItsOwnRateInBuffersOf1024Frames) {
  Capture capture;  // outlives the input, whose audio thread writes into it
  auto source = testsupport::PulseTestSource::sine(44100, 440);
  PulseAudioInput input(source->sourceName());
  const AudioFormat format = input.inputFormat();
  EXPECT_EQ(format, (AudioFormat{44100, 1}));

  input.installTap(1024, format, capture.tap());
  input.start();
  ASSERT_TRUE(capture.waitFor([&] { return capture.frameLengths.size() >= 8; }));
  input.stop();

  std::lock_guard lock(capture.mutex);
  for (std::size_t i = 0; i < capture.frameLengths.size(); ++i) {
    EXPECT_EQ(capture.frameLengths[i], 1024u) << i;
    EXPECT_EQ(capture.formats[i], (AudioFormat{44100, 1})) << i;
  }
  EXPECT_GT(rms(capture.channel0), 0.01);  // a tone, not silence
}

TEST_F(PulseAudioInputTest, AStreamThatDiesIsReportedAndTheNextStartSetsUpAgain) {
  Capture capture;
  auto first = testsupport::PulseTestSource::sine(48000, 440);
  const std::string name = first->sourceName();
  PulseAudioInput input(name);
  input.setFailureHandler(capture.onFailure());
  input.installTap(1024, input.inputFormat(), capture.tap());
  input.start();
  ASSERT_TRUE(capture.waitFor([&] { return !capture.frameLengths.empty(); }));

  first->killRecordingStreams();  // the stream dies under the running capture
  ASSERT_TRUE(capture.waitFor([&] { return !capture.failures.empty(); }));
  EXPECT_FALSE(input.hasTap());
  {
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.failures.size(), 1u);
    EXPECT_NE(capture.failures[0].find("The capture stream failed"), std::string::npos);
  }
  first->unload();
  EXPECT_THROW(input.start(), platform::Error);  // nothing to record from meanwhile

  // The source comes back at another rate: the same input sets up a new stream at it.
  auto second = testsupport::PulseTestSource::sine(22050, 440, name);
  capture.clear();
  const AudioFormat format = input.inputFormat();
  EXPECT_EQ(format, (AudioFormat{22050, 1}));
  input.installTap(1024, format, capture.tap());
  input.start();
  ASSERT_TRUE(capture.waitFor([&] { return capture.frameLengths.size() >= 2; }));
  std::lock_guard lock(capture.mutex);
  EXPECT_EQ(capture.formats.front(), (AudioFormat{22050, 1}));
  EXPECT_EQ(capture.failures.size(), 1u);
}

TEST_F(PulseAudioInputTest, CapturesWhatIsPlayedIntoAFedSource) {
  Capture capture;
  auto source = testsupport::PulseTestSource::fed(16000);
  PulseAudioInput input(source->sourceName());
  input.installTap(1024, input.inputFormat(), capture.tap());
  input.start();
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000));
  }
  source->play(tone);
  ASSERT_TRUE(capture.waitFor([&] { return rms(capture.channel0) > 0.1; }));
  std::lock_guard lock(capture.mutex);
  EXPECT_EQ(capture.formats.back(), (AudioFormat{16000, 1}));
}

TEST_F(PulseAudioInputTest, TheDefaultSourceAnswersTheFormatAndAuthorisesTheMicrophone) {
  PulseAudioInput input;
  const AudioFormat format = input.inputFormat();
  EXPECT_GT(format.sampleRate, 0);
  EXPECT_GT(format.channelCount, 0u);
  platform::PulseMicrophoneAccess microphone;
  EXPECT_EQ(microphone.authorizationStatus(), platform::MicrophoneAuthorization::authorized);
  bool granted = false;
  microphone.requestAccess([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
}

TEST_F(PulseAudioInputTest, TheMicrophoneIsAuthorisedOnlyWhileTheNamedSourceExists) {
  const std::string name = "dictello_microphone_" + std::to_string(getpid());
  platform::PulseMicrophoneAccess microphone(name);
  EXPECT_EQ(microphone.authorizationStatus(), platform::MicrophoneAuthorization::denied);
  bool granted = true;
  microphone.requestAccess([&](bool g) { granted = g; });
  EXPECT_FALSE(granted);

  auto source = testsupport::PulseTestSource::sine(16000, 440, name);
  EXPECT_EQ(microphone.authorizationStatus(), platform::MicrophoneAuthorization::authorized);
  microphone.requestAccess([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
}

TEST(PulseAudioInputWithoutServerTest, AnUnreachableServerGivesNoFormatAndAFailedStart) {
  testsupport::ScopedEnvironment environment(
      std::map<std::string, std::string>{{"PULSE_SERVER", "unix:/nonexistent/dictello"}});
  PulseAudioInput input;
  EXPECT_EQ(input.inputFormat(), (AudioFormat{0, 0}));
  EXPECT_THROW(input.start(), platform::Error);
  platform::PulseMicrophoneAccess microphone;
  EXPECT_EQ(microphone.authorizationStatus(), platform::MicrophoneAuthorization::denied);
}

}  // namespace
