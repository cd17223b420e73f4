// Recognition with a set of other sizes than the real ones, through the model store, the
// set's loader, the runtime and every model: encoder frames of 64 values, a decoder 32 wide
// over 2 layers, 32 pieces with the blank 32, and a joint that also gives its raw "logits"
// [1, 38], the form of the sets a checkpoint importer writes.
//
// The models spell tokens out of the audio: every sample of frame t is token / 32, so the
// encoder's frame t is the one-hot code of that token (channel 0: silence). The joint emits
// the frame's token unless the decoder was just fed it, and gives blank for silence; every
// answer moves on one frame. So a token held over several frames is emitted once, at its
// first frame.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/BackgroundTasks.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ModelSet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using korvane::AsrModelVersion;
using platform::MLMultiArrayDataType;
using platform::ModelBuilder;
using Value = ModelBuilder::Value;

constexpr std::int64_t kWidth = 64;         // D
constexpr std::int64_t kDecoderWidth = 32;  // P
constexpr std::int64_t kLayers = 2;         // L
constexpr std::int64_t kPieces = 32;        // V; the blank is 32
constexpr std::int64_t kFrames = 188;
constexpr std::int64_t kSamplesPerFrame = 1280;
constexpr std::int64_t kModelSamples = 240000;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

struct Encoded {
  Value encoder;
  Value length;
};

// audio [1, 240000] -> the first sample of every frame, times 32: [1, 1, 188].
Value frameTokens(ModelBuilder& b, Value audio) {
  Value padded = b.pad(audio, {0, 0, 0, kFrames * kSamplesPerFrame - kModelSamples});
  Value firsts =
      b.slice(b.reshape(padded, {1, kFrames, kSamplesPerFrame}), {0, 0, 0}, {1, kFrames, 1});
  return b.mul(b.reshape(firsts, {1, 1, kFrames}), b.scalar(static_cast<float>(kPieces)));
}

Value featureLength(ModelBuilder& b, Value audioLength) {
  return b.add(b.floorDiv(audioLength, b.scalarInt(160)), b.scalarInt(1));
}

// Frame tokens [1, 1, 188] -> "encoder" [1, 64, 188]: channel k is relu(1 − |token − k|).
Encoded encode(ModelBuilder& b, Value tokens, Value melLength) {
  std::vector<float> channels(static_cast<std::size_t>(kWidth));
  for (std::int64_t k = 0; k < kWidth; ++k)
    channels[static_cast<std::size_t>(k)] = static_cast<float>(k);
  Value distance = b.abs(b.sub(tokens, b.constant({1, kWidth, 1}, channels)));
  return {b.relu(b.sub(b.scalar(1), distance)), b.ceilDiv(melLength, b.scalarInt(8))};
}

forge::ModelSet buildSet(const forge::Layout& layout) {
  forge::ModelSet set;
  set.layout = layout;
  for (std::int32_t id = 0; id < kPieces; ++id)
    set.vocabulary[id] = id == 0 ? "<unk>" : "\xE2\x96\x81w" + std::to_string(id);

  ModelBuilder preprocessor;
  Value audio = preprocessor.input("audio_signal", f32, {1, kModelSamples});
  Value audioLength = preprocessor.input("audio_length", i32, {1});
  Value tokens = frameTokens(preprocessor, audio);
  if (layout.fusedEncoder) {
    Encoded encoded = encode(preprocessor, tokens, featureLength(preprocessor, audioLength));
    preprocessor.output("encoder", encoded.encoder);
    preprocessor.output("encoder_length", encoded.length);
  } else {
    preprocessor.output("mel", tokens);
    preprocessor.output("mel_length", featureLength(preprocessor, audioLength));
    ModelBuilder encoder;
    Encoded encoded = encode(encoder, encoder.input("mel", f32, {1, 1, kFrames}),
                             encoder.input("mel_length", i32, {1}));
    encoder.output("encoder", encoded.encoder);
    encoder.output("encoder_length", encoded.length);
    set.models.emplace(forge::ModelRole::encoder, std::move(encoder));
  }
  set.models.emplace(forge::ModelRole::preprocessor, std::move(preprocessor));

  // "decoder" [1, 32, 1]: the one-hot code of the fed token (none for the blank); the state
  // moves on by one at every run.
  ModelBuilder decoder;
  Value targets = decoder.input("targets", i32, {1, 1});
  decoder.input("target_length", i32, {1});
  Value h = decoder.input("h_in", f32, {kLayers, 1, kDecoderWidth});
  Value c = decoder.input("c_in", f32, {kLayers, 1, kDecoderWidth});
  std::vector<std::pair<std::int64_t, double>> oneHot;
  for (std::int64_t id = 0; id < kPieces; ++id) oneHot.emplace_back(id * kDecoderWidth + id, 1.0);
  Value table = decoder.sparse(f32, {kPieces + 1, kDecoderWidth}, 0, std::move(oneHot));
  decoder.output("decoder",
                 decoder.reshape(decoder.gather(table, targets, 0), {1, kDecoderWidth, 1}));
  decoder.output("h_out", decoder.add(h, decoder.scalar(1)));
  decoder.output("c_out", decoder.add(c, decoder.scalar(1)));
  set.models.emplace(forge::ModelRole::decoder, std::move(decoder));

  // Token k's logit 10 for the frame's token, less 10 when the decoder was just fed it; the
  // blank's 5, token 0's −10; duration bin 1 always.
  ModelBuilder joint;
  Value e = joint.reshape(joint.input("encoder_step", f32, {1, kWidth, 1}), {1, kWidth});
  Value d =
      joint.reshape(joint.input("decoder_step", f32, {1, kDecoderWidth, 1}), {1, kDecoderWidth});
  std::vector<std::pair<std::int64_t, double>> fromEncoder, fromDecoder;
  for (std::int64_t id = 1; id < kPieces; ++id) {
    fromEncoder.emplace_back(id * kWidth + id, 10.0);
    fromDecoder.emplace_back(id * kDecoderWidth + id, -10.0);
  }
  Value tokenLogits =
      joint.add(joint.linear(e, joint.sparse(f32, {kPieces + 1, kWidth}, 0, fromEncoder),
                             joint.sparse(f32, {kPieces + 1}, 0, {{0, -10.0}, {kPieces, 5.0}})),
                joint.linear(d, joint.sparse(f32, {kPieces + 1, kDecoderWidth}, 0, fromDecoder)));
  Value durationLogits = joint.constant({1, 5}, std::vector<float>{0, 1, 0, 0, 0});
  joint.output("logits", joint.concat({tokenLogits, durationLogits}, 1));
  joint.output("token_id", joint.reshape(joint.argmax(tokenLogits, 1, true), {1, 1, 1}));
  joint.output("token_prob",
               joint.reshape(joint.reduceMax(joint.softmax(tokenLogits, -1), {1}), {1, 1, 1}));
  joint.output("duration", joint.reshape(joint.argmax(durationLogits, 1, true), {1, 1, 1}));
  set.models.emplace(forge::ModelRole::joint, std::move(joint));
  return set;
}

// Tokens held for a number of frames; token 0 is silence.
using Schedule = std::vector<std::pair<std::int32_t, std::int64_t>>;

std::vector<float> synthesize(const Schedule& schedule) {
  std::vector<float> samples;
  for (const auto& [token, frames] : schedule) {
    samples.insert(samples.end(), static_cast<std::size_t>(frames * kSamplesPerFrame),
                   static_cast<float>(token) / static_cast<float>(kPieces));
  }
  return samples;
}

struct Expected {
  std::vector<std::int64_t> ids;
  std::vector<double> startSeconds;
  std::string text;
};

Expected expect(const Schedule& schedule) {
  Expected expected;
  std::int64_t frame = 0;
  for (const auto& [token, frames] : schedule) {
    if (token != 0) {
      expected.ids.push_back(token);
      expected.startSeconds.push_back(static_cast<double>(frame) * 0.08);
      expected.text += (expected.text.empty() ? "w" : " w") + std::to_string(token);
    }
    frame += frames;
  }
  return expected;
}

// Tokens of two frames, four frames apart, cycling through 1 ... 31.
Schedule everySixFrames(std::int64_t tokens) {
  Schedule schedule{{0, 3}};
  for (std::int64_t i = 0; i < tokens; ++i) {
    schedule.emplace_back(static_cast<std::int32_t>(i % (kPieces - 1) + 1), 2);
    schedule.emplace_back(0, 4);
  }
  return schedule;
}

TEST(SetSizes, ASetOfOtherSizesDecodesThroughTheRecognizer) {
  struct Version {
    const char* name;
    forge::Layout layout;
    AsrModelVersion version;
  };
  const Version versions[] = {
      {"v2", forge::Layout::v2(), AsrModelVersion::v2},
      {"v3", forge::Layout::v3(), AsrModelVersion::v3},
      {"fused", forge::Layout::fused(), AsrModelVersion::tdtCtc110m},
  };
  struct Recording {
    const char* name;
    Schedule schedule;
  };
  const Recording recordings[] = {
      {"one pass", {{0, 3}, {5, 3}, {0, 2}, {17, 2}, {9, 1}, {0, 4}, {31, 2}, {1, 1}, {0, 20}}},
      {"the last frame", {{0, 30}, {12, 1}}},
      // 25 seconds: two windows, with tokens in their overlap.
      {"two windows", everySixFrames(52)},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.name);
    testsupport::TempDir store;
    forge::Layout layout = v.layout;
    layout.encoderHiddenSize = kWidth;
    layout.decoderLayers = kLayers;
    layout.blankId = kPieces;
    const auto models =
        korvane::AsrModels::load(buildSet(layout).write(store.path()), std::nullopt, v.version);
    const auto sizes = models.dimensions();
    EXPECT_EQ((std::vector<std::int64_t>{sizes.encoderHiddenSize, sizes.decoderHiddenSize,
                                         sizes.decoderLayers, sizes.blankId}),
              (std::vector<std::int64_t>{kWidth, kDecoderWidth, kLayers, 32}));
    korvane::AsrManager manager;
    manager.initialize(models);
    EXPECT_EQ(manager.dimensions(), sizes);
    EXPECT_EQ(manager.getDecoderLayers(), kLayers);
    for (const auto& r : recordings) {
      SCOPED_TRACE(r.name);
      const Expected expected = expect(r.schedule);
      const auto result = manager.transcribe(synthesize(r.schedule));
      EXPECT_EQ(result.text, expected.text);
      ASSERT_TRUE(result.tokenTimings);
      std::vector<std::int64_t> ids;
      std::vector<double> starts;
      for (const auto& timing : *result.tokenTimings) {
        ids.push_back(timing.tokenId);
        starts.push_back(timing.startTime);
        EXPECT_GT(timing.confidence, 0.98f);
      }
      EXPECT_EQ(ids, expected.ids);
      ASSERT_EQ(starts.size(), expected.startSeconds.size());
      for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_NEAR(starts[i], expected.startSeconds[i], 1e-9) << "token " << i;
    }
    // The stored states are of the set's shape, primed by one decoder run after recognition.
    const auto state = manager.decoderState(korvane::AudioSource::microphone);
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{kLayers, 1, kDecoderWidth}));
    EXPECT_EQ(state.hiddenState->value(0), 1);
    korvane::BackgroundTasks::shared().drain();
  }
}

}  // namespace
