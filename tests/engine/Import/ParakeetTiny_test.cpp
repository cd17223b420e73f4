// The small NeMo checkpoint of the fixture, imported and run through the engine's own
// windowing and decoder, against the numbers NeMo computed from the same file: every
// window's features, encoder output, prediction network output and joint logits over the
// valid frames, the tokens under the engine's decoding rules, and the vocabulary.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/Import/NemoImporter.hpp"
#include "tools/forge/WavFile.hpp"

#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/ParakeetTiny.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace korvane::import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using namespace testsupport::parakeet_tiny;

// The fixture folder holds each recording as <name>.wav and, in a subfolder named after the
// recording, the reference arrays of each window.
const fs::path kFixture(PARAKEET_TINY_DIR);

// Wraps named arrays in a dictionary feature provider, the form a model's prediction call takes;
// the arrays are moved in.
std::shared_ptr<platform::MLFeatureProvider> inputs(
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
  std::map<std::string, platform::MLFeatureValue> values;
  for (auto& [name, array] : arrays)
    values[name] = platform::MLFeatureValue::withMultiArray(std::move(array));
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
}

std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape,
                                     const std::vector<float>& values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  // Copies values.size() floats from the start of the buffer, so the array must hold at least that
  // many elements, laid out contiguously in shape order.
  std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
  return array;
}

std::shared_ptr<MLMultiArray> int32s(std::vector<std::int64_t> shape, std::int32_t value) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  *array->data<std::int32_t>() = value;
  return array;
}

// One window as the engine's tap saw it.
struct Window {
  // The lengths are the valid counts; features and encoder hold the whole padded buffers,
  // including the part past the valid length.
  std::int64_t audioLength = 0, featureLength = 0, encoderLength = 0;
  std::vector<float> features, encoder;
  std::vector<std::int64_t> tokens, timestamps, durations;
};

// models_ and index_ come from ImportedSet; index_ is the reference index read as JSON.
class ParakeetTiny : public ImportedSet {
 protected:
  // The recording through the recognizer, with every window's pass kept.
  static std::pair<ASRResult, std::vector<Window>> recognise(const std::string& recording) {
    const auto audio = forge::WavFile::read(kFixture / (recording + ".wav"));
    AsrManager manager;
    // Each call builds its own manager over the shared imported models.
    manager.initialize(*models_);
    std::vector<Window> windows;
    // The tap runs once per window, in order; it copies the arrays into vectors so they can be
    // compared after transcribe returns.
    manager.setWindowTap([&](const AsrManager::WindowPass& pass) {
      Window w;
      w.audioLength = pass.audioLength;
      w.featureLength = pass.featureLength;
      w.encoderLength = pass.encoderLength;
      w.features = copyOf(*pass.features);
      w.encoder = copyOf(*pass.encoder);
      w.tokens = pass.hypothesis->ySequence;
      w.timestamps = pass.hypothesis->timestamps;
      w.durations = pass.hypothesis->tokenDurations;
      windows.push_back(std::move(w));
    });
    ASRResult result = manager.transcribe(audio.samples);
    return {std::move(result), std::move(windows)};
  }
};

TEST_F(ParakeetTiny, EveryWindowComputesWhatNeMoComputes) {
  // These are the window sizes: 128 mel bins by 1501 feature frames, and an encoder width of 64
  // over 188 frames, which matches calculateEncoderFrames(240000) = 188.
  const std::int64_t bins = 128, melFrames = 1501, width = 64, frames = 188, prediction = 32;
  // The joint's output count is read from the index rather than fixed here.
  const std::int64_t outputs = (*index_)["model"]["joint_outputs"].get<std::int64_t>();
  // Holds the largest difference seen for features, encoder, decoder and joint, reported at the
  // end.
  double worst[4] = {0, 0, 0, 0};
  for (const auto& [recording, entry] : (*index_)["recordings"].items()) {
    const auto [result, windows] = recognise(recording);
    const auto& expected = entry["windows"];
    ASSERT_EQ(windows.size(), expected.size()) << recording;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      SCOPED_TRACE(recording + " w" + std::to_string(k));
      const Window& w = windows[k];
      const json& e = expected[k];
      EXPECT_EQ(w.audioLength, e["audio_length"].get<std::int64_t>());
      EXPECT_EQ(w.featureLength, e["feature_length"].get<std::int64_t>());
      // This is an ASSERT because the encoder length bounds the joint loop below.
      ASSERT_EQ(w.encoderLength, e["encoder_length"].get<std::int64_t>());
      const fs::path folder = kFixture / recording;
      const std::string stem = "w" + std::to_string(k) + ".";

      const auto features = readFloats(folder / (stem + "features.f32"));
      // The features are laid out bin-major with 1501 columns per bin, and only the first
      // featureLength columns of each bin are compared.
      const double f = relativeDifference(w.features, features, bins, melFrames, w.featureLength);
      EXPECT_LE(f, kFeatureTolerance);
      // Past the valid length, every feature must be exactly zero, not merely close to zero.
      for (std::int64_t b = 0; b < bins; ++b)
        for (std::int64_t t = w.featureLength; t < melFrames; ++t)
          ASSERT_EQ(w.features[b * melFrames + t], 0.0f) << "a feature past the length";

      const auto encoder = readFloats(folder / (stem + "encoder.f32"));
      const double en = relativeDifference(w.encoder, encoder, width, frames, w.encoderLength);
      EXPECT_LE(en, kEncoderTolerance);

      // The prediction network on the blank from a zero state, and the joint with its output
      // at every valid frame.
      const auto sos = readFloats(folder / (stem + "decoder_sos.f32"));
      // The recurrent state has two layers of 32 values, started at zero.
      const std::int64_t layers = 2;
      const auto decoded = models_->decoder->prediction(*inputs(
          {{"targets", int32s({1, 1}, 32)},
           {"target_length", int32s({1}, 1)},
           {"h_in", floats({layers, 1, prediction}, std::vector<float>(layers * prediction))},
           {"c_in", floats({layers, 1, prediction}, std::vector<float>(layers * prediction))}}));
      // The decoder output, then h_out, then c_out are joined into one vector so the order matches
      // the reference file decoder_sos.f32.
      std::vector<float> ours = copyOf(*decoded->featureValue("decoder")->multiArrayValue());
      for (const char* state : {"h_out", "c_out"}) {
        const auto part = copyOf(*decoded->featureValue(state)->multiArrayValue());
        ours.insert(ours.end(), part.begin(), part.end());
      }
      // The whole vector is treated as one row with every element valid.
      const double d =
          relativeDifference(ours, sos, 1, static_cast<std::int64_t>(sos.size()), sos.size());
      EXPECT_LE(d, kDecoderTolerance);

      const auto jointExpected = readFloats(folder / (stem + "joint_sos.f32"));
      std::vector<float> jointOurs(jointExpected.size());
      // The first 32 values are the decoder output, which the joint takes as its decoder step.
      const std::vector<float> g(ours.begin(), ours.begin() + prediction);
      for (std::int64_t t = 0; t < w.encoderLength; ++t) {
        std::vector<float> step(static_cast<std::size_t>(width));
        // The encoder output is channel-major, c * 188 + t, so frame t is gathered one channel at
        // a time.
        for (std::int64_t c = 0; c < width; ++c) step[c] = w.encoder[c * frames + t];
        const auto out =
            models_->joint->prediction(*inputs({{"encoder_step", floats({1, width, 1}, step)},
                                                {"decoder_step", floats({1, prediction, 1}, g)}}));
        const auto logits = copyOf(*out->featureValue("logits")->multiArrayValue());
        // Frame t's logits fill row t, starting at t * outputs.
        std::copy(logits.begin(), logits.end(), jointOurs.begin() + t * outputs);
      }
      // Rows are frames here: compare the valid rows, every column.
      const double j =
          relativeDifference(jointOurs, jointExpected, w.encoderLength, outputs, outputs);
      EXPECT_LE(j, kJointTolerance);
      const double found[4] = {f, en, d, j};
      for (int i = 0; i < 4; ++i) worst[i] = std::max(worst[i], found[i]);
    }
  }
  // RecordProperty puts the largest differences into gtest's XML report; printf also shows them on
  // the console.
  RecordProperty("features", std::to_string(worst[0]));
  RecordProperty("encoder", std::to_string(worst[1]));
  RecordProperty("decoder", std::to_string(worst[2]));
  RecordProperty("joint", std::to_string(worst[3]));
  std::printf(
      "largest relative differences: features %.2e, encoder %.2e, decoder %.2e, joint %.2e\n",
      worst[0], worst[1], worst[2], worst[3]);
}

TEST_F(ParakeetTiny, TheEnginesRulesGiveTheTokensAndTextExpected) {
  for (const auto& [recording, entry] : (*index_)["recordings"].items()) {
    const auto [result, windows] = recognise(recording);
    const auto& expected = entry["windows"];
    ASSERT_EQ(windows.size(), expected.size()) << recording;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      SCOPED_TRACE(recording + " w" + std::to_string(k));
      // engine_rule holds the tokens, durations and timestamps that the engine's own decoding
      // rules give for this window.
      const json& rule = expected[k]["engine_rule"];
      EXPECT_EQ(windows[k].tokens, rule["tokens"].get<std::vector<std::int64_t>>());
      EXPECT_EQ(windows[k].durations, rule["durations"].get<std::vector<std::int64_t>>());
      EXPECT_EQ(windows[k].timestamps, rule["timestamps"].get<std::vector<std::int64_t>>());
    }
    // A recording of one window is its window's text.
    if (expected.size() == 1) {
      EXPECT_EQ(result.text, expected[0]["engine_rule"]["text"].get<std::string>()) << recording;
    } else {
      EXPECT_FALSE(result.text.empty()) << recording;
    }
  }
}

TEST_F(ParakeetTiny, TheVocabularyIsTheTokenizers) {
  const auto pieces = (*index_)["pieces"].get<std::vector<std::string>>();
  // The imported vocabulary must have the tokenizer's piece at every id, with nothing extra.
  ASSERT_EQ(models_->vocabulary.size(), pieces.size());
  for (std::size_t id = 0; id < pieces.size(); ++id)
    EXPECT_EQ(models_->vocabulary.at(static_cast<std::int64_t>(id)), pieces[id]) << id;
}

}  // namespace
}  // namespace korvane::import
