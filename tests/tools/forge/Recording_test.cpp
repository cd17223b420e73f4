// Schedules, the synthesizer, the resampler and WAV files.
#include "tools/forge/Resampler.hpp"
#include "tools/forge/Schedule.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/forge/ToneSynthesizer.hpp"
#include "tools/forge/WavFile.hpp"

#include "platform/base/Error.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using forge::Schedule;

// Amplitude 0.5, with phase 2π·hz·n/rate starting at zero; a vector `rate` samples long lasts one
// second.
std::vector<float> sine(double hz, std::int64_t rate, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t n = 0; n < count; ++n) {
    samples[n] = static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate));
  }
  return samples;
}

TEST(RecordingTest, SchedulesParseAndPrint) {
  // Spaces and tabs both separate segments, and outer whitespace is ignored; "_" marks silence.
  const Schedule schedule = Schedule::parse(" _:3 hel:3\tlo:2 ");
  EXPECT_EQ(schedule, Schedule().silence(3).tone("hel", 3).tone("lo", 2));
  EXPECT_EQ(schedule.toString(), "_:3 hel:3 lo:2");
  EXPECT_EQ(schedule.frameCount(), 8);
  // Start frames are running sums of the counts: 0, then 0 + 3, then 3 + 3.
  EXPECT_EQ(schedule.startFrames(), (std::vector<std::int64_t>{0, 3, 6}));
  // The bad inputs are: no count, an empty count, no name, a zero count, a negative count, and
  // trailing characters after the count.
  for (const char* bad : {"hel", "hel:", ":3", "hel:0", "hel:-1", "hel:3x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Schedule::parse(bad), platform::Error);
  }
}

TEST(RecordingTest, RandomSchedulesAreSeededAndKeepTheirBounds) {
  forge::RandomScheduleOptions options;
  options.minToneFrames = 3;
  options.maxToneFrames = 5;
  options.minSilenceFrames = 1;
  options.maxSilenceFrames = 2;
  // Seed 9 must give the same schedule twice and differ from seed 10, always totalling exactly 500
  // frames.
  const Schedule schedule = Schedule::random({"a", "b"}, 500, 9, options);
  EXPECT_EQ(schedule, Schedule::random({"a", "b"}, 500, 9, options));
  EXPECT_NE(schedule, Schedule::random({"a", "b"}, 500, 10, options));
  EXPECT_EQ(schedule.frameCount(), 500);
  const auto& segments = schedule.segments();
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {  // the last one may be cut short
    const auto& s = segments[i];
    // Tones and silences must alternate.
    EXPECT_NE(s.isSilence(), segments[i + 1].isSilence());
    EXPECT_GE(s.frames, s.isSilence() ? 1 : 3);
    EXPECT_LE(s.frames, s.isSilence() ? 2 : 5);
  }
}

TEST(RecordingTest, SynthesizerPlacesEachToneOnItsFrames) {
  const forge::ToneSet set;
  const auto samples = set.synthesize(Schedule::parse("_:1 hel:2 _:1"));
  // Four frames of 1280 samples each at the default 16 kHz; the silent frames must stay exactly
  // zero.
  ASSERT_EQ(samples.size(), 4u * 1280);
  EXPECT_EQ(samples[1279], 0.0f);
  EXPECT_EQ(samples[3 * 1280], 0.0f);
  // The tone's phase restarts at zero on its first sample, frame 1, so it matches a fresh sine.
  const auto expected = sine(set.toneFrequencyHz("hel"), 16000, 2 * 1280);
  for (std::size_t n = 0; n < expected.size(); ++n)
    ASSERT_NEAR(samples[1280 + n], expected[n], 1e-6) << n;

  forge::SynthesisOptions options;
  options.sampleRate = 48000;
  options.startOffsetSeconds = 0.01;
  options.stretch = 1.5;
  // 0.01 × 48000 = 480 offset samples, plus two 0.08 s frames stretched: 0.16 × 1.5 × 48000 =
  // 11520, for 12000 in all.
  EXPECT_EQ(set.synthesize(Schedule::parse("hel:2"), options).size(), 480u + 48000 * 0.16 * 1.5);
}

TEST(RecordingTest, ResamplingKeepsTonesAndDropsWhatCannotBeRepresented) {
  struct Case {
    const char* name;
    double hz;
    std::int64_t from, to;
    double wantedPeak;
  };
  const Case cases[] = {
      {"down, in band", 1000, 48000, 16000, 0.5},
      {"down, near the top of the band", 3350, 48000, 16000, 0.5},
      {"down, above the new Nyquist", 12000, 48000, 16000, 0},
      {"up", 1000, 16000, 48000, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = forge::Resampler::resample(
        sine(c.hz, c.from, static_cast<std::size_t>(c.from)), c.from, c.to);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.to));
    const auto ideal = sine(c.hz, c.to, out.size());
    // c.to / 100 skips 1% of the output at each end, e.g. 160 samples at 16 kHz.
    const std::size_t margin =
        static_cast<std::size_t>(c.to / 100);  // the filter's reach at the ends
    double worst = 0;
    for (std::size_t n = margin; n + margin < out.size(); ++n) {
      // With wantedPeak 0 the tone must be filtered out entirely, so the output is compared with
      // silence.
      worst = std::max(worst, double(std::abs(out[n] - (c.wantedPeak > 0 ? ideal[n] : 0.0f))));
    }
    EXPECT_LT(worst, 0.005);
  }
  // Equal rates must return the input unchanged; a zero source rate must throw.
  EXPECT_EQ(forge::Resampler::resample({1, 2, 3}, 16000, 16000), (std::vector<float>{1, 2, 3}));
  EXPECT_THROW(forge::Resampler::resample({1}, 0, 16000), platform::Error);
}

TEST(RecordingTest, WavFilesRoundTrip) {
  struct Case {
    forge::WavEncoding encoding;
    int channels;
    double tolerance;
  };
  // pcm16 may be off by one quantisation step, 1/32768; float32 must round-trip exactly.
  const Case cases[] = {{forge::WavEncoding::pcm16, 1, 1.0 / 32768},
                        {forge::WavEncoding::float32, 1, 0},
                        {forge::WavEncoding::pcm16, 2, 1.0 / 32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    testsupport::TempDir dir;
    forge::WavAudio audio;
    audio.sampleRate = 48000;
    audio.channels = c.channels;
    audio.encoding = c.encoding;
    // Eight samples give four frames in the two-channel case, and the values include both ±1
    // extremes.
    audio.samples = {0.0f, 0.5f, -0.5f, 0.25f, 1.0f, -1.0f, 0.125f, -0.001f};
    forge::WavFile::write(dir / "a.wav", audio);
    const forge::WavAudio back = forge::WavFile::read(dir / "a.wav");
    EXPECT_EQ(back.sampleRate, 48000);
    EXPECT_EQ(back.channels, c.channels);
    EXPECT_EQ(back.encoding, c.encoding);
    ASSERT_EQ(back.samples.size(), audio.samples.size());
    for (std::size_t i = 0; i < audio.samples.size(); ++i)
      EXPECT_NEAR(back.samples[i], audio.samples[i], c.tolerance);
  }
}

TEST(RecordingTest, DamagedWavFilesAreErrors) {
  testsupport::TempDir dir;
  forge::WavAudio audio;
  audio.samples = std::vector<float>(100, 0.1f);
  forge::WavFile::write(dir / "good.wav", audio);
  const std::string good = testsupport::readFile(dir / "good.wav");
  std::string eightBit = good;
  eightBit[34] = 8;  // bits per sample
  // 36 bytes keep the 12-byte RIFF header and a 24-byte fmt chunk, so the data chunk header is
  // missing.
  std::string noData = good.substr(0, 36);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not RIFF", "RIFX" + good.substr(4)},
      {"truncated data", good.substr(0, good.size() - 10)},
      {"8-bit samples", eightBit},
      {"no data chunk", noData},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    testsupport::writeFile(dir / "bad.wav", bytes);
    EXPECT_THROW(forge::WavFile::read(dir / "bad.wav"), platform::Error);
  }
  EXPECT_THROW(forge::WavFile::read(dir / "missing.wav"), platform::Error);
}

}  // namespace
