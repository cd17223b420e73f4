/*
 * Runs a synthesized recording of a tone schedule, captured at 48 kHz, through the whole pipeline
 * with the real engine and a model already in the store. The launch must log a load from cache;
 * the held right Option key then frames the buffers, and after release the test checks the
 * recognised text, the log line and the day's word count. A second wait checks that the paste
 * posted exactly the transcript and that the pasteboard then no longer holds it.
 */
#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "tests/app/PipelineRig.hpp"
#include "tools/forge/ToneSet.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace dictello {
namespace {

using testing::Pipeline;

// Holds the key from `down`, feeds the recording from 0.25 s after the press in buffers of
// 1024 frames, and releases the key 0.1 s after the last buffer.
double dictateRecording(Pipeline& p, double down, const std::vector<float>& recording,
                        double sampleRate) {
  p.at(down, [&] { p.desktop.modifierTap.press(platform::mac::kRightOption); });
  double t = down + 0.25;
  for (std::size_t i = 0; i < recording.size(); i += 1024) {
    auto end = std::min(recording.size(), i + 1024);
    p.desktop.mainQueue.advanceTo(t);
    p.desktop.audioInput.deliver(
        {std::vector<float>(recording.begin() + i, recording.begin() + end)});
    // Time moves by each buffer's length: 1024 frames at 48000 Hz add about 0.0213 s, and a short
    // last buffer adds less.
    t += static_cast<double>(end - i) / sampleRate;
  }
  double up = t + 0.1;
  p.at(up, [&] { p.desktop.modifierTap.release(platform::mac::kRightOption); });
  return up;
}

TEST(RecognitionPipeline, AToneRecordingCapturedAt48kHzIsRecognisedAndPasted) {
  KorvaneSpeechEngine korvane;
  Pipeline p(nullptr, &korvane);
  forge::ToneSet tones;  // the v2 layout, in the model store: nothing to download
  tones.write(AsrModelInfo::modelsDirectory());
  auto schedule = forge::Schedule::parse("_:4 hel:4 _:3 lo:4 _:5 wor:4 _:3 ld:4 _:6");
  auto expected = tones.expect(schedule).text;
  // The expected text is checked first, so a failure below lies in the pipeline, not the tone set.
  ASSERT_EQ(expected, "hello world");
  forge::SynthesisOptions at48k;
  at48k.sampleRate = 48000;
  auto recording = tones.synthesize(schedule, at48k);

  p.desktop.audioInput.setFormat({48000, 1});
  p.launch(true);
  auto lines = p.linesFrom(0);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[Transcription] Loading Parakeet v2 from cache..."),
      lines.end());

  std::vector<std::string> pasted;
  // Each keystroke records what the pasteboard held at that moment, which is what the paste
  // delivered.
  p.desktop.keyEventPoster.setOnStroke(
      [&](const auto&) { pasted.push_back(p.desktop.pasteboard.plainText().value_or("")); });
  double up = dictateRecording(p, 1.0, recording, 48000);
  EXPECT_EQ(p.state().lastTranscription(), expected);
  EXPECT_EQ(p.linesFrom(0).back(), "[Dictello] \u2713 \"hello world\"");
  EXPECT_EQ(p.state().wordsToday(), 2);

  // Paste and clipboard restore come after release, so a second's more virtual time lets both
  // finish.
  p.at(up + 1.0);
  EXPECT_EQ(pasted, std::vector<std::string>{expected});
  EXPECT_EQ(p.desktop.pasteboard.plainText(), "the user's own");
}

}  // namespace
}  // namespace dictello
