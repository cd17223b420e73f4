#pragma once
// In-process stand-ins for the four speech models, for recognizer and decoder tests.
// The encoder writes each frame's own index into hidden value 0, and the decoder writes
// the token it was fed into its output's value 0, so a scripted joint can answer by
// (encoder frame, last token). The decoder's recurrent state follows a small known rule
// (h' = h + 1 + token / 1000, c' = c + 2), so tests can see how often and from what
// state it ran. Every model records its calls.

#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/AsrTypes.hpp"
#include "engine/ASR/ModelDimensions.hpp"
#include "platform/base/Error.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace scripted {

using platform::MLFeatureProvider;
using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLModelDescription;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;
using Predict = std::function<Arrays(const MLFeatureProvider&)>;

// The description of the error an action throws, or "no error".
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const platform::Error& e) {
    return e.localizedDescription();
  }
  return "no error";
}

inline std::shared_ptr<MLFeatureProvider> provide(const Arrays& arrays) {
  std::map<std::string, MLFeatureValue> values;
  for (const auto& [name, array] : arrays) values[name] = MLFeatureValue::withMultiArray(array);
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
}

inline std::shared_ptr<MLMultiArray> input(const MLFeatureProvider& inputs,
                                           const std::string& name) {
  auto value = inputs.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

inline std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape,
                                            MLMultiArrayDataType type, double value) {
  auto array = MLMultiArray::make(std::move(shape), type);
  for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
  return array;
}

// A model whose prediction is a function; counts its calls, and fails with `failure` on call
// number `failOnCall` (1-based) when set.
class Backend final : public platform::MLModelBackend {
 public:
  Backend(MLModelDescription description, Predict predict)
      : description_(std::move(description)), predict_(std::move(predict)) {}
  const MLModelDescription& description() const override { return description_; }
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& inputs,
                                             const platform::MLPredictionOptions&) override {
    const int call = ++calls;
    if (failOnCall && call == failOnCall) throw failure;
    return provide(predict_(inputs));
  }

  std::atomic<int> calls{0};
  int failOnCall = 0;
  platform::Error failure{"Scripted", 7, "scripted model failure"};

 private:
  MLModelDescription description_;
  Predict predict_;
};

struct Model {
  std::shared_ptr<MLModel> model;
  Backend* backend = nullptr;  // owned by model
};

inline Model makeModel(std::vector<std::string> inputs, std::vector<std::string> outputs,
                       Predict predict) {
  MLModelDescription description;
  for (const auto& name : inputs) {
    description.inputDescriptionsByName[name] = {name, MLMultiArrayDataType::float32, {}};
  }
  for (const auto& name : outputs) {
    description.outputDescriptionsByName[name] = {name, MLMultiArrayDataType::float32, {}};
  }
  auto fix = [&](const std::string& name, MLMultiArrayDataType type) {
    if (description.inputDescriptionsByName.count(name))
      description.inputDescriptionsByName[name].dataType = type;
    if (description.outputDescriptionsByName.count(name))
      description.outputDescriptionsByName[name].dataType = type;
  };
  for (const char* name : {"audio_length", "targets", "target_length", "token_id", "duration"}) {
    fix(name, MLMultiArrayDataType::int32);
  }
  auto backend = std::make_unique<Backend>(description, std::move(predict));
  Model result;
  result.backend = backend.get();
  result.model = std::make_shared<MLModel>(std::move(backend), platform::MLModelConfiguration{});
  return result;
}

// Encoder output of `frames` frames, width `hidden`, value 0 of frame t equal to t.
// Layout [1, hidden, frames] unless `timeMajor`.
inline std::shared_ptr<MLMultiArray> frameIndexEncoding(std::int64_t hidden, std::int64_t frames,
                                                        bool timeMajor = false) {
  auto array = timeMajor ? MLMultiArray::make({1, frames, hidden}, MLMultiArrayDataType::float32)
                         : MLMultiArray::make({1, hidden, frames}, MLMultiArrayDataType::float32);
  float* data = array->data<float>();
  for (std::int64_t t = 0; t < frames; ++t) {
    data[timeMajor ? t * hidden : t] = static_cast<float>(t);
  }
  return array;
}

// The decoder: "decoder" [1, 640, 1] with value 0 = the target; h' = h + 1 + target/1000,
// c' = c + 2. Records every target it was fed.
struct Decoder {
  Model handle;
  std::shared_ptr<std::vector<std::int64_t>> targets =
      std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<std::vector<float>> firstHiddenSeen = std::make_shared<std::vector<float>>();
};

inline Decoder makeDecoder(std::vector<std::int64_t> decoderShape = {
                               1, korvane::ModelDimensions{}.decoderHiddenSize, 1}) {
  Decoder decoder;
  auto targets = decoder.targets;
  auto firstHidden = decoder.firstHiddenSeen;
  decoder.handle =
      makeModel({"targets", "target_length", "h_in", "c_in"}, {"decoder", "h_out", "c_out"},
                [targets, firstHidden, decoderShape](const MLFeatureProvider& in) {
                  const auto token = static_cast<std::int64_t>(input(in, "targets")->value(0));
                  targets->push_back(token);
                  auto h = input(in, "h_in");
                  auto c = input(in, "c_in");
                  firstHidden->push_back(static_cast<float>(h->value(0)));
                  auto hOut = MLMultiArray::make(h->shape(), MLMultiArrayDataType::float32);
                  auto cOut = MLMultiArray::make(c->shape(), MLMultiArrayDataType::float32);
                  for (std::int64_t i = 0; i < h->count(); ++i) {
                    hOut->setValue(i, h->value(i) + 1 + static_cast<double>(token) / 1000);
                    cOut->setValue(i, c->value(i) + 2);
                  }
                  auto out = MLMultiArray::make(decoderShape, MLMultiArrayDataType::float32);
                  out->setValue(0, static_cast<double>(token));
                  return Arrays{{"decoder", out}, {"h_out", hOut}, {"c_out", cOut}};
                });
  return decoder;
}

struct Answer {
  std::int64_t token;
  float probability = 0.9f;
  std::int64_t durationBin = 1;
};

// The joint: reads the frame from encoder_step value 0 and the last token from
// decoder_step value 0, and answers `script(frame, lastToken)`. Records (frame, last).
struct Joint {
  Model handle;
  std::shared_ptr<std::vector<std::pair<std::int64_t, std::int64_t>>> calls =
      std::make_shared<std::vector<std::pair<std::int64_t, std::int64_t>>>();
};

inline Joint makeJoint(std::function<Answer(std::int64_t frame, std::int64_t lastToken)> script) {
  Joint joint;
  auto calls = joint.calls;
  joint.handle = makeModel(
      {"encoder_step", "decoder_step"}, {"token_id", "token_prob", "duration"},
      [calls, script](const MLFeatureProvider& in) {
        const auto frame = static_cast<std::int64_t>(input(in, "encoder_step")->value(0));
        const auto last = static_cast<std::int64_t>(input(in, "decoder_step")->value(0));
        calls->emplace_back(frame, last);
        const Answer answer = script(frame, last);
        return Arrays{
            {"token_id",
             filled({1, 1, 1}, MLMultiArrayDataType::int32, static_cast<double>(answer.token))},
            {"token_prob", filled({1, 1, 1}, MLMultiArrayDataType::float32, answer.probability)},
            {"duration", filled({1, 1, 1}, MLMultiArrayDataType::int32,
                                static_cast<double>(answer.durationBin))}};
      });
  return joint;
}

// A gate a model can wait at: the test sees that the model was entered, then lets it go.
class Latch {
 public:
  void enterAndWait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// A whole model set. The preprocessor records "audio_length", the first sample and the
// audio array of every call and hands on "mel" and "mel_length"; the encoder answers
// `frames` frames of width 1024 (frame t carries t) and "encoder_length" `validFrames`.
struct SetOptions {
  std::int64_t frames = 188;
  std::int64_t validFrames = 188;
  // When set, "encoder_length" is a float32 array of this value instead of validFrames.
  std::optional<double> encoderLength;
  bool timeMajor = false;
  std::vector<std::string> encoderInputs{"mel", "mel_length"};
  std::vector<std::string> encoderOutputs{"encoder", "encoder_length"};
  // Runs at the start of every preprocessor call (1-based call number).
  std::function<void(int call)> beforePreprocess;
};

struct Set {
  Model preprocessor;
  Model encoder;
  Decoder decoder;
  Joint joint;
  std::shared_ptr<std::vector<std::int64_t>> audioLengths =
      std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<std::vector<float>> firstSamples = std::make_shared<std::vector<float>>();
  std::shared_ptr<std::vector<const MLMultiArray*>> audioArrays =
      std::make_shared<std::vector<const MLMultiArray*>>();

  korvane::AsrModels models(korvane::AsrModelVersion version = korvane::AsrModelVersion::v2,
                            korvane::Vocabulary vocabulary = {}) const {
    return korvane::AsrModels{encoder.model,
                              preprocessor.model,
                              decoder.handle.model,
                              joint.handle.model,
                              {},
                              std::move(vocabulary),
                              version};
  }
};

inline Set makeSet(std::function<Answer(std::int64_t frame, std::int64_t lastToken)> script,
                   SetOptions options = {}) {
  Set set;
  auto lengths = set.audioLengths;
  auto firsts = set.firstSamples;
  auto arrays = set.audioArrays;
  auto calls = std::make_shared<int>(0);
  set.preprocessor =
      makeModel({"audio_signal", "audio_length"}, {"mel", "mel_length"},
                [lengths, firsts, arrays, calls, options](const MLFeatureProvider& in) {
                  if (options.beforePreprocess) options.beforePreprocess(++*calls);
                  auto audio = input(in, "audio_signal");
                  auto length = input(in, "audio_length");
                  lengths->push_back(static_cast<std::int64_t>(length->value(0)));
                  firsts->push_back(static_cast<float>(audio->value(0)));
                  arrays->push_back(audio.get());
                  return Arrays{{"mel", filled({1}, MLMultiArrayDataType::float32, 0)},
                                {"mel_length", filled({1}, MLMultiArrayDataType::float32, 0)}};
                });
  set.encoder =
      makeModel(options.encoderInputs, options.encoderOutputs, [options](const MLFeatureProvider&) {
        Arrays out{{"encoder", frameIndexEncoding(korvane::ModelDimensions{}.encoderHiddenSize,
                                                  options.frames, options.timeMajor)},
                   {"encoder_length",
                    options.encoderLength
                        ? filled({1}, MLMultiArrayDataType::float32, *options.encoderLength)
                        : filled({1}, MLMultiArrayDataType::int32,
                                 static_cast<double>(options.validFrames))}};
        for (auto it = out.begin(); it != out.end();) {
          const bool declared =
              std::find(options.encoderOutputs.begin(), options.encoderOutputs.end(), it->first) !=
              options.encoderOutputs.end();
          it = declared ? std::next(it) : out.erase(it);
        }
        return out;
      });
  set.decoder = makeDecoder();
  set.joint = makeJoint(std::move(script));
  return set;
}

}  // namespace scripted
