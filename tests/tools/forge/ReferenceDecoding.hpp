/*
 * Loads one compiled model per role and decodes a recording the way the engine does. The encoder
 * model is skipped when the layout fuses it into the preprocessor. `recognise` pads the samples to
 * one window, `encode` runs the preprocessor and then the encoder, and `decode` runs the greedy
 * loop over the encoder frames. Joint and decoder outputs are written into preallocated arrays
 * through output backings, so the joint inputs and the decoder state are reused across every step.
 * `Decoded` gathers each emitted token with its frame, duration and probability, plus every token
 * fed and the final state.
 */
#pragma once
// A forged set loaded from disk and run the way the engine runs it: preprocessor, encoder
// (its inputs from the preprocessor's outputs, else its inputs), then a plain greedy TDT
// loop over the frames (blank runs, durations, the decoder fed the last token, state
// arrays backed in place, joint inputs in the padded layout), keeping a token decided at
// a valid frame even when its duration reaches the end. Test code; one thread.

#include "tools/forge/Layout.hpp"
#include "tools/forge/ModelSet.hpp"

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace forgetest {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

struct Decoded {
  std::vector<std::int32_t> ids;
  std::vector<std::int64_t> frames;
  std::vector<std::int64_t> durations;
  std::vector<float> probabilities;
  std::vector<std::int32_t> fed;  // every token the decoder was run on, in order
  std::vector<float> h, c;        // the decoder state at the end
};

inline std::shared_ptr<MLMultiArray> array(std::vector<std::int64_t> shape,
                                           MLMultiArrayDataType type) {
  return MLMultiArray::make(std::move(shape), type);
}

// [1, n, 1] with the padded strides [16n, 16, 1], as the engine lays out its joint inputs.
inline std::shared_ptr<MLMultiArray> paddedColumn(std::int64_t n) {
  // With a stride of 16 along dim 1, element k sits at float slot 16k. calloc zeroes the gaps, and
  // the deleter frees with free to match the calloc.
  const std::int64_t capacity = 16 * n;
  void* bytes = std::calloc(static_cast<std::size_t>(capacity), sizeof(float));
  return MLMultiArray::make(
      bytes, {1, n, 1}, MLMultiArrayDataType::float32, {16 * n, 16, 1},
      [](void* p) { std::free(p); }, capacity);
}

inline MLFeatureValue feature(std::shared_ptr<MLMultiArray> value) {
  return MLFeatureValue::withMultiArray(std::move(value));
}

class LoadedSet {
 public:
  explicit LoadedSet(const std::filesystem::path& repository, const forge::Layout& layout,
                     std::uint64_t memoryLimit = MLModel::kDefaultMemoryLimit)
      : layout_(layout) {
    for (auto role : {forge::ModelRole::preprocessor, forge::ModelRole::encoder,
                      forge::ModelRole::decoder, forge::ModelRole::joint}) {
      // A fused preprocessor already yields the encoder outputs, so no separate encoder model is
      // loaded.
      if (role == forge::ModelRole::encoder && layout.fusedEncoder) continue;
      models_[role] =
          MLModel::load(repository / forge::compiledModelFolderName(role), {}, memoryLimit);
    }
  }

  MLModel& model(forge::ModelRole role) { return *models_.at(role); }

  // The encoder output provider for samples already padded to 240,000.
  std::shared_ptr<platform::MLFeatureProvider> encode(const std::vector<float>& padded,
                                                      std::int32_t reportedLength) {
    auto audio = array({1, forge::kModelSamples}, MLMultiArrayDataType::float32);
    std::copy(padded.begin(), padded.end(), audio->data<float>());
    auto length = array({1}, MLMultiArrayDataType::int32);
    length->setValue(0, reportedLength);
    MLDictionaryFeatureProvider input(
        {{"audio_signal", feature(audio)}, {"audio_length", feature(length)}});
    auto features = model(forge::ModelRole::preprocessor).prediction(input);
    if (layout_.fusedEncoder) return features;
    std::map<std::string, MLFeatureValue> encoderInput;
    // Each encoder input is taken by name from the preprocessor's outputs, else from the original
    // inputs; a name found in neither is left out.
    for (const auto& [name, description] :
         model(forge::ModelRole::encoder).modelDescription().inputDescriptionsByName) {
      auto value = features->featureValue(name);
      if (!value) value = input.featureValue(name);
      if (value) encoderInput[name] = *value;
    }
    return model(forge::ModelRole::encoder).prediction(MLDictionaryFeatureProvider(encoderInput));
  }

  // Recognises samples of a recording at 16 kHz of at most 239,360 samples: aligned up to
  // whole frames, padded to one window, decoded greedily.
  Decoded recognise(const std::vector<float>& samples) {
    // Rounds up, so a partial last frame counts as whole; the length reported to the preprocessor
    // is that many whole frames of samples.
    const auto frames = static_cast<std::int64_t>((samples.size() + forge::kSamplesPerFrame - 1) /
                                                  forge::kSamplesPerFrame);
    std::vector<float> padded(samples);
    padded.resize(static_cast<std::size_t>(forge::kModelSamples), 0.0f);
    auto encoded = encode(padded, static_cast<std::int32_t>(frames * forge::kSamplesPerFrame));
    return decode(*encoded->featureValue("encoder")->multiArrayValue(),
                  static_cast<std::int64_t>(
                      encoded->featureValue("encoder_length")->multiArrayValue()->value(0)),
                  frames);
  }

  Decoded decode(const MLMultiArray& encoder, std::int64_t encoderLength,
                 std::int64_t actualFrames) {
    const std::int64_t width = layout_.encoderHiddenSize;
    const std::int32_t blank = layout_.blankId;
    // If dim 1 equals the hidden width the array is [1, width, T], otherwise [1, T, width].
    const bool timeMajor = encoder.shape()[1] != width;
    const std::int64_t timeExtent = encoder.shape()[timeMajor ? 1 : 2];
    // Decoding stops at the smallest of the three, so it never reads frames past the real audio or
    // the array.
    const std::int64_t end = std::min({encoderLength, actualFrames, timeExtent});

    auto h =
        array({layout_.decoderLayers, 1, forge::kDecoderHiddenSize}, MLMultiArrayDataType::float32);
    auto c =
        array({layout_.decoderLayers, 1, forge::kDecoderHiddenSize}, MLMultiArrayDataType::float32);
    auto targets = array({1, 1}, MLMultiArrayDataType::int32);
    auto targetLength = array({1}, MLMultiArrayDataType::int32);
    targetLength->setValue(0, 1);
    auto encoderStep = paddedColumn(width);
    auto decoderStep = paddedColumn(forge::kDecoderHiddenSize);
    auto tokenId = array({1, 1, 1}, MLMultiArrayDataType::int32);
    auto tokenProb = array({1, 1, 1}, MLMultiArrayDataType::float32);
    auto duration = array({1, 1, 1}, MLMultiArrayDataType::int32);
    MLDictionaryFeatureProvider jointInput(
        {{"encoder_step", feature(encoderStep)}, {"decoder_step", feature(decoderStep)}});
    platform::MLPredictionOptions jointOptions;
    jointOptions.outputBackings = {
        {"token_id", tokenId}, {"token_prob", tokenProb}, {"duration", duration}};
    platform::MLPredictionOptions decoderOptions;
    // The decoder writes its new state into h and c, which are also its next inputs, so the state
    // carries forward without copying.
    decoderOptions.outputBackings = {{"h_out", h}, {"c_out", c}};

    Decoded decoded;
    auto runDecoder = [&](std::int32_t token) {
      targets->setValue(0, token);
      MLDictionaryFeatureProvider input({{"targets", feature(targets)},
                                         {"target_length", feature(targetLength)},
                                         {"h_in", feature(h)},
                                         {"c_in", feature(c)}});
      auto output = model(forge::ModelRole::decoder).prediction(input, decoderOptions);
      const auto& vector = *output->featureValue("decoder")->multiArrayValue();
      for (std::int64_t k = 0; k < forge::kDecoderHiddenSize; ++k)
        decoderStep->setValue(k, vector.value(k));
      decoded.fed.push_back(token);
    };
    auto runJoint = [&](std::int64_t frame, std::int32_t& token, float& probability,
                        std::int64_t& bin) {
      for (std::int64_t k = 0; k < width; ++k) {
        encoderStep->setValue(
            k, encoder.value(timeMajor ? frame * width + k : k * timeExtent + frame));
      }
      model(forge::ModelRole::joint).prediction(jointInput, jointOptions);
      token = static_cast<std::int32_t>(tokenId->value(0));
      probability = static_cast<float>(tokenProb->value(0));
      bin = static_cast<std::int64_t>(duration->value(0));
      EXPECT_GE(bin, 0);
      EXPECT_LT(bin, forge::kDurationBins);
    };

    // The decoder is primed with blank before the first frame, as the engine does.
    runDecoder(blank);
    std::int64_t t = 0;
    // marker is the frame of the last emitted token, and repeats counts the tokens emitted at it.
    std::int64_t marker = -1;
    std::int64_t repeats = 0;
    while (t < end) {
      std::int32_t token = 0;
      float probability = 0;
      std::int64_t d = 0;
      runJoint(t, token, probability, d);
      // A second token at the same frame is forced to advance. E.g. a token at frame 4 with d 0
      // sets marker 4 and repeats 1; the next nonblank at frame 4 with d 0 gets d 1, so a frame
      // yields at most two tokens.
      if (token != blank && d == 0 && t == marker && repeats >= 1) d = 1;
      // A blank with zero duration would revisit the same frame forever, so it advances one frame.
      if (token == blank && d == 0) d = 1;
      std::int64_t emission = t;
      t += d;
      // Runs the joint through a blank run until a nonblank or the end; `emission` tracks the
      // frame where the current token was decided.
      while (t < end && token == blank) {
        emission = t;
        runJoint(t, token, probability, d);
        if (token == blank && d == 0) d = 1;
        t += d;
      }
      // The run reached the end on a blank, so nothing is emitted and the outer loop ends.
      if (token == blank) continue;
      decoded.ids.push_back(token);
      decoded.frames.push_back(emission);
      decoded.durations.push_back(d);
      decoded.probabilities.push_back(probability);
      // Feeding the emitted token refreshes decoderStep before the next joint call.
      runDecoder(token);
      if (emission == marker) {
        ++repeats;
      } else {
        marker = emission;
        repeats = 1;
      }
    }
    // h and c now hold the state after the last decoder run.
    decoded.h.assign(h->data<float>(), h->data<float>() + h->count());
    decoded.c.assign(c->data<float>(), c->data<float>() + c->count());
    return decoded;
  }

 private:
  forge::Layout layout_;
  std::map<forge::ModelRole, std::shared_ptr<MLModel>> models_;
};

}  // namespace forgetest
