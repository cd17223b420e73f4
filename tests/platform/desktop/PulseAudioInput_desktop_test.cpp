/*
 * Runs PulseAudioInput and PulseMicrophoneAccess against a live sound server named by
 * PULSE_SERVER; fixture tests skip when it is unset. Test sources give a sine tone, or a feed the
 * test plays into. Capture collects what the tap and failure handler deliver on the audio thread
 * under one mutex, and a condition variable wakes the test that waits. Other tests point
 * PULSE_SERVER at a missing socket, or at a server the test starts with no source, to check failed
 * starts, denied access and the single logged reason.
 */
#include "platform/desktop/pulse/PulseAudioInput.hpp"
#include "platform/desktop/pulse/PulseMicrophoneAccess.hpp"

#include "platform/base/Environment.hpp"
#include "platform/base/Error.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::AudioFormat;
using platform::PulseAudioInput;

// What the tap saw, filled on the audio thread.
struct Capture {
  // Guards every field below, since the tap writes on the audio thread while the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> frameLengths;
  std::vector<AudioFormat> formats;
  std::vector<float> channel0;
  std::vector<std::string> failures;

  // Only channel 0's samples are kept. Length and format are recorded even when there is no float
  // data.
  platform::AudioInput::TapBlock tap() {
    return [this](const AudioBuffer& buffer) {
      std::lock_guard lock(mutex);
      frameLengths.push_back(buffer.frameLength);
      formats.push_back(buffer.format);
      if (buffer.floatChannelData) {
        channel0.insert(channel0.end(), buffer.floatChannelData[0],
                        buffer.floatChannelData[0] + buffer.frameLength);
      }
      // Wakes waitFor after every buffer so that its condition is checked again.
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
    // The condition runs with the mutex held, so it may read the fields directly. On timeout this
    // returns false, and the ASSERT fails instead of the test hanging.
    return changed.wait_for(lock, 20s, [&] { return condition(); });
  }
  // Keeps failures, so the count can be checked across a stream's death and restart.
  void clear() {
    std::lock_guard lock(mutex);
    frameLengths.clear();
    formats.clear();
    channel0.clear();
  }
};

// Gives 0 for no samples instead of dividing by zero. For example, a sine of amplitude 0.5 has an
// RMS of about 0.354.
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

// The server converts the source's own rate to the 16 kHz that the recognizer hears.
TEST_F(PulseAudioInputTest, CapturesTheSourceAt16kHzMonoInBuffersOf1024Frames) {
  // Declared first, so it is destroyed after the input.
  Capture capture;  // outlives the input, whose audio thread writes into it
  auto source = testsupport::PulseTestSource::sine(44100, 440);
  PulseAudioInput input(source->sourceName());
  const AudioFormat format = input.inputFormat();
  EXPECT_EQ(format, (AudioFormat{16000, 1}));

  // The tap is installed with the format the input reports, which must be 16 kHz mono whatever the
  // source's own rate is.
  input.installTap(1024, format, capture.tap());
  input.start();
  ASSERT_TRUE(capture.waitFor([&] { return capture.frameLengths.size() >= 8; }));
  input.stop();

  // The lock is still taken to read fields written by the audio thread.
  std::lock_guard lock(capture.mutex);
  for (std::size_t i = 0; i < capture.frameLengths.size(); ++i) {
    EXPECT_EQ(capture.frameLengths[i], 1024u) << i;
    EXPECT_EQ(capture.formats[i], (AudioFormat{16000, 1})) << i;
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

  // This must call the failure handler exactly once and remove the tap.
  first->killRecordingStreams();  // the stream dies under the running capture
  ASSERT_TRUE(capture.waitFor([&] { return !capture.failures.empty(); }));
  EXPECT_FALSE(input.hasTap());
  {
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.failures.size(), 1u);
    EXPECT_NE(capture.failures[0].find("The capture stream failed"), std::string::npos);
  }
  first->unload();
  // With the source unloaded there is nothing to open, so start throws.
  EXPECT_THROW(input.start(), platform::Error);  // nothing to record from meanwhile

  // The source comes back at another rate: the same input sets up a new stream on it.
  auto second = testsupport::PulseTestSource::sine(22050, 440, name);
  capture.clear();
  const AudioFormat format = input.inputFormat();
  EXPECT_EQ(format, (AudioFormat{16000, 1}));
  input.installTap(1024, format, capture.tap());
  input.start();
  ASSERT_TRUE(capture.waitFor([&] { return capture.frameLengths.size() >= 2; }));
  std::lock_guard lock(capture.mutex);
  EXPECT_EQ(capture.formats.front(), (AudioFormat{16000, 1}));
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
    // One second of a 1 kHz tone at amplitude 0.5, with an RMS of about 0.354. The threshold of
    // 0.1 allows for silence captured before the tone arrives.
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
  // granted is read right after the call, so the answer must arrive before requestAccess returns.
  microphone.requestAccess([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
}

TEST_F(PulseAudioInputTest, TheMicrophoneIsAuthorisedOnlyWhileTheNamedSourceExists) {
  // The pid makes the name unique, so no such source exists yet. Authorisation must follow the
  // source coming into existence, not an answer given earlier.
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

// A sound server of the test's own with no sink and no source at all, stopped with it.
class EmptySoundServer {
 public:
  EmptySoundServer() {
    const std::string socket = (folder_ / "native").string();
    // Runs pulseaudio in the background with no configuration, its runtime files in the temp
    // folder, no idle exit and an anonymous unix socket. echo $! prints its pid.
    const auto run = testsupport::runCommand(
        "PULSE_RUNTIME_PATH='" + folder_.path().string() +
        "' pulseaudio -n -F /dev/null --daemonize=no --exit-idle-time=-1 --disable-shm=yes "
        "--load='module-native-protocol-unix socket=" +
        socket + " auth-anonymous=1' >/dev/null 2>&1 & echo $!");
    // atoi gives 0 on unreadable output, and then the destructor sends no signal.
    pid_ = std::atoi(run.output.c_str());
    // Bounded by real time only a broken run reaches.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    address_ = "unix:" + socket;
  }
  ~EmptySoundServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  testsupport::TempDir folder_;
  int pid_ = 0;
  std::string address_;
};

TEST_F(PulseAudioInputTest, WithoutAUsableSourceTheMicrophoneIsDeniedWithTheReasonLoggedOnce) {
  using Kind = platform::MicrophoneProblem::Kind;
  EmptySoundServer empty;
  // substr(5) drops the "unix:" prefix to get the socket path.
  ASSERT_TRUE(std::filesystem::exists(empty.address().substr(5))) << "no empty sound server";
  struct Case {
    const char* name;
    std::string server;
    std::optional<Kind> kind;  // nothing: authorised
    std::string line;          // the log line (after "[Microphone] Not available: ")
  };
  // SetUp has already skipped when PULSE_SERVER is unset, so the value is present here.
  const std::string session = *platform::environmentValue("PULSE_SERVER");
  const Case cases[] = {
      {"the session's server", session, std::nullopt, ""},
      {"no sound server", "unix:/nonexistent/dictello", Kind::soundServerUnreachable,
       "cannot reach the sound server (unix:/nonexistent/dictello): Connection refused"},
      {"a server without a source", empty.address(), Kind::noCaptureSource,
       "the sound server (" + empty.address() + ") has no capture source: no default source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment environment(
        std::map<std::string, std::string>{{"PULSE_SERVER", c.server}});
    std::vector<std::string> lines;
    // The empty argument picks the default source. The second argument collects each logged line.
    platform::PulseMicrophoneAccess microphone({},
                                               [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(microphone.authorizationStatus(),
              c.kind ? platform::MicrophoneAuthorization::denied
                     : platform::MicrophoneAuthorization::authorized);
    const auto problem = microphone.problem();
    ASSERT_EQ(problem.has_value(), c.kind.has_value());
    if (!c.kind) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_EQ(problem->kind, *c.kind);
    EXPECT_EQ(problem->server, c.server);
    // Exactly one line, even though both authorizationStatus and problem were asked for.
    EXPECT_EQ(lines, std::vector<std::string>{"[Microphone] Not available: " + c.line});
  }
}

}  // namespace
