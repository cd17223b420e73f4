/*
 * Exercises AudioService against a fake audio input and a hand-run main queue, with the clock and
 * system log taken from LogSandbox. Each test sets the input's format, calls prepare or
 * startCapture, pushes buffers stamped with a chosen uptime, and then checks what stopCapture
 * hands over and the exact log lines. Buffers in the first 0.2 s of a capture and non-float
 * buffers are dropped whole. Channels past the first are dropped, and samples that are not finite
 * numbers become zero. Stream failures arrive through the main queue and show only once it is
 * drained.
 */
#include "app/Services/AudioService.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Models/AudioError.hpp"
#include "platform/desktop/fake/FakeAudioInput.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace dictello {
namespace {

class AudioServiceTest : public ::testing::Test, public testing::LogSandbox {
 protected:
  // Delivers one 1024-frame buffer at the given uptime.
  void deliverAt(double uptime, float value = 0.5f) {
    // The clock is set before delivery because the service judges whether a buffer falls in the
    // opening window by the uptime at delivery.
    clock.setUptime(uptime);
    input.deliverConstant(1024, value);
  }
  // Reads the handed-over bytes back as native floats, 4 bytes each; the integer division ignores
  // any trailing partial float.
  static std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  platform::ManualMainQueue mainQueue{clock};
  platform::FakeAudioInput input;
  // Declared after the queue and the input, so both are constructed before the service that is
  // built on them.
  AudioService service{input, clock, mainQueue};
};

TEST_F(AudioServiceTest, KeepsTheFirstChannelOfWholeBuffersAfterTheFirstFifthOfASecond) {
  input.setFormat({48000, 2});
  service.prepare();
  EXPECT_EQ(input.tapFramesPerBuffer(), 1024u);
  clock.setUptime(10.0);
  service.startCapture();
  deliverAt(10.0);
  deliverAt(10.1875);  // still inside the first 0.2 s: dropped whole
  deliverAt(10.25, 0.25f);
  deliverAt(10.5, 0.25f);
  input.deliverNonFloat(1024);  // no float samples: dropped
  auto audio = service.stopCapture();

  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->sampleRate, 48000);
  // Two kept buffers of 1024 frames, first channel only, 4 bytes per float: 2 × 1024 × 4 = 8192
  // bytes, matching the log line.
  EXPECT_EQ(audio->data.size(), 2u * 1024 * 4);
  for (float sample : floats(audio->data)) ASSERT_EQ(sample, 0.25f);
  EXPECT_EQ(systemLog.lines(), (std::vector<std::string>{
                                   "[AudioService] Preparing engine: 48000Hz, 2 ch",
                                   "[AudioService] Engine running \u2014 ready for instant capture",
                                   "[AudioService] Capture ON",
                                   "[AudioService] Capture OFF \u2014 8192 bytes (0.0s)"}));
}

TEST_F(AudioServiceTest, StopsWithNothingToHandOver) {
  EXPECT_FALSE(service.stopCapture());  // no capture on: nothing, not even a log line
  EXPECT_TRUE(systemLog.lines().empty());

  clock.setUptime(1.0);
  service.startCapture();
  // The buffer comes 0.125 s after the start, inside the opening 0.2 s, so nothing is kept; a stop
  // after a started capture still logs its 0-byte line.
  deliverAt(1.125);
  EXPECT_FALSE(service.stopCapture());
  EXPECT_EQ(systemLog.lines().back(), "[AudioService] Capture OFF \u2014 0 bytes (0.0s)");
}

TEST_F(AudioServiceTest, AnUnusableInputInstallsNothing) {
  struct Case {
    platform::AudioFormat format;
    const char* line;
  } cases[] = {{{0, 1}, "[AudioService] Preparing engine: 0Hz, 1 ch"},
               {{48000, 0}, "[AudioService] Preparing engine: 48000Hz, 0 ch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    systemLog.clear();
    input.setFormat(c.format);
    EXPECT_THROW(service.prepare(), AudioError);
    // prepare rejects a zero rate or a zero channel count by throwing before any tap is installed.
    EXPECT_EQ(input.installTapCalls(), 0u);
    EXPECT_EQ(systemLog.lines(), std::vector<std::string>{c.line});
  }

  // Through a capture the failure is logged and no capture starts.
  service.startCapture();
  EXPECT_EQ(systemLog.lines().back(),
            "[AudioService] Failed to prepare: Invalid audio input format \u2014 check microphone "
            "permission");
  // The failed prepare leaves no capture running, so there is nothing to hand over.
  EXPECT_FALSE(service.stopCapture());
}

TEST_F(AudioServiceTest, PreparesOnceAndAFailedStartLeavesNoSecondTap) {
  input.setStartError("the sound server refused");
  EXPECT_THROW(service.prepare(), platform::Error);
  EXPECT_FALSE(input.hasTap());

  input.setStartError(std::nullopt);
  service.prepare();
  auto lines = systemLog.lines().size();
  service.prepare();
  EXPECT_EQ(systemLog.lines().size(), lines);
  // There are two installs: one by the attempt whose start failed, whose tap is gone again as
  // hasTap showed, and one by the successful prepare; the third call added neither a tap nor a log
  // line.
  EXPECT_EQ(input.installTapCalls(), 2u);
  EXPECT_TRUE(input.hasTap());
  EXPECT_TRUE(input.isRunning());
}

TEST_F(AudioServiceTest, HandsOverTheRateOfTheStreamThatMadeTheSamples) {
  input.setFormat({48000, 1});
  service.startCapture();
  input.setFormat({16000, 1});  // the device changes while the stream runs on
  deliverAt(0.5);
  auto audio = service.stopCapture();
  ASSERT_TRUE(audio);
  // The rate is the one in force when the capture started: 1024 mono frames at 4 bytes make 4096
  // bytes, reported at 48000 although the device now says 16000.
  EXPECT_EQ(audio->sampleRate, 48000);
  EXPECT_EQ(systemLog.lines().back(), "[AudioService] Capture OFF \u2014 4096 bytes (0.0s)");
}

TEST_F(AudioServiceTest, HandsOverSamplesThatAreNotFiniteNumbersAsSilence) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> first;  // channel 0 of one buffer; channel 1 holds NaN throughout
    std::vector<float> kept;
    const char* replacedLine;  // nullptr: no such line
  };
  const Case cases[] = {
      {"one NaN",
       {0.5f, nan, -0.5f},
       {0.5f, 0.0f, -0.5f},
       "[AudioService] Replaced 1 samples that were not finite numbers with 0"},
      {"infinities and NaN",
       {inf, -inf, nan, 0.25f},
       {0.0f, 0.0f, 0.0f, 0.25f},
       "[AudioService] Replaced 3 samples that were not finite numbers with 0"},
      {"only finite samples",
       {std::numeric_limits<float>::max(), -1.0f},
       {std::numeric_limits<float>::max(), -1.0f},
       nullptr},
  };
  input.setFormat({16000, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemLog.clear();
    // Ten seconds between cases keep each capture apart, and the further 0.5 s puts the buffer
    // past the opening window.
    clock.setUptime(clock.uptime() + 10);
    service.startCapture();
    clock.setUptime(clock.uptime() + 0.5);
    ASSERT_TRUE(input.deliver({c.first, std::vector<float>(c.first.size(), nan)}));
    auto audio = service.stopCapture();
    ASSERT_TRUE(audio);
    EXPECT_EQ(floats(audio->data), c.kept);
    const auto& lines = systemLog.lines();
    ASSERT_GE(lines.size(), 1u);
    if (c.replacedLine) {
      // The replacement count is the last line logged; channel 1's NaNs are never counted, because
      // only channel 0 is kept.
      EXPECT_EQ(lines.back(), c.replacedLine);
    } else {
      EXPECT_THAT(lines.back(), ::testing::StartsWith("[AudioService] Capture OFF"));
    }
  }
}

TEST_F(AudioServiceTest, AFailedStreamIsLoggedAndTheNextCaptureSetsTheInputUpAgain) {
  service.startCapture();
  input.fail("Connection terminated");
  // The stream failure reaches the service through the main queue, so the log shows it only once
  // the queue is drained.
  mainQueue.runUntilIdle();
  EXPECT_EQ(systemLog.lines().back(),
            "[AudioService] Capture stream failed: Connection terminated");
  EXPECT_FALSE(service.stopCapture().has_value());

  input.setFormat({44100, 1});
  clock.setUptime(5.0);
  // After a failure the next start sets the input up again and picks up the new 44100 Hz format.
  service.startCapture();
  EXPECT_TRUE(input.isRunning());
  deliverAt(5.5);
  auto audio = service.stopCapture();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->sampleRate, 44100);
  EXPECT_EQ(audio->data.size(), 4096u);
}

}  // namespace
}  // namespace dictello
