/*
 * Greedy token-and-duration decoding of one window. decodeWithTimings builds a working set once
 * per call, primes the decoder when the state is fresh, then walks the encoder frames. At each
 * step runDecoder runs on the last emitted token when no cached decoder output exists,
 * populatePreparedDecoderProjection copies that output into the joint's decoder step, and
 * runJointPrepared runs the joint on the current frame. Both model calls share the one
 * predictionOptions_, and setOutputBackings repoints its backing map before each call, so the
 * backings always match the model about to run. At the end the caller's state receives the last
 * token, and either its last-chunk reset or the time jump into the next window.
 */
#include "engine/ASR/TDT/TdtDecoderV3.hpp"

#include "engine/ASR/ANEOptimizer.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/ASR/ShapeText.hpp"
#include "engine/ASR/TDT/BlasIndex.hpp"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace korvane {
namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// The decoder's inputs over the working set's target arrays and the state's arrays,
// made on the stack for each run instead of a dictionary.
class DecoderStepInput final : public platform::MLFeatureProvider {
 public:
  // Stores references to the caller's shared_ptrs, not copies, so an instance must not outlive
  // them; runDecoder builds one on the stack and uses it only for a single prediction.
  DecoderStepInput(const std::shared_ptr<MLMultiArray>& targets,
                   const std::shared_ptr<MLMultiArray>& targetLength,
                   const std::shared_ptr<MLMultiArray>& hidden,
                   const std::shared_ptr<MLMultiArray>& cell)
      : targets_(targets), targetLength_(targetLength), hidden_(hidden), cell_(cell) {}

  std::set<std::string> featureNames() const override {
    return {"targets", "target_length", "h_in", "c_in"};
  }
  // Any name outside the four listed in featureNames gives nullopt.
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == "targets") return MLFeatureValue::withMultiArray(targets_);
    if (name == "target_length") return MLFeatureValue::withMultiArray(targetLength_);
    if (name == "h_in") return MLFeatureValue::withMultiArray(hidden_);
    if (name == "c_in") return MLFeatureValue::withMultiArray(cell_);
    return std::nullopt;
  }

 private:
  const std::shared_ptr<MLMultiArray>& targets_;
  const std::shared_ptr<MLMultiArray>& targetLength_;
  const std::shared_ptr<MLMultiArray>& hidden_;
  const std::shared_ptr<MLMultiArray>& cell_;
};

float clampProbability(float p) {
  if (!std::isfinite(p)) return 0;
  return std::min(std::max(p, 0.0f), 1.0f);
}

// The joint answers an index into tdt.durationBins, and the entry at that index is the frame
// count; with bins {0, 1, 2, 3, 4}, bin 2 gives 2 frames. An index outside the table throws
// instead of reading past it.
std::int64_t mapDurationBin(std::int64_t bin, const std::vector<std::int64_t>& durationBins) {
  if (bin < 0 || bin >= static_cast<std::int64_t>(durationBins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
  }
  return durationBins[static_cast<std::size_t>(bin)];
}

// Carried over to the next window without a cached decoder output, so that the next
// window starts by running the decoder on them.
bool endsWithoutCachedOutput(std::int64_t token) {
  // Only these three ids qualify; after any other last token the cached decoder output is carried
  // into the next window unchanged.
  return token == 7883 || token == 7952 || token == 7948;
}

}  // namespace

// Works in two passes. The first pass removes every node whose name is not wanted, keeping up to
// three in spareBackings_ and freeing the rest. The second pass updates a node that already has
// the name, renames a spare, or emplaces only when no spare is left. Decoder and joint calls
// alternate, so after the first switches the map cycles {h_out, c_out} → {token_id, token_prob,
// duration} → … using spares alone: 2 extracted and 3 reused, then 3 extracted and 2 reused.
void TdtDecoderV3::setOutputBackings(
    std::initializer_list<std::pair<const char*, const std::shared_ptr<MLMultiArray>*>> entries) {
  auto& backings = predictionOptions_.outputBackings;
  for (auto it = backings.begin(); it != backings.end();) {
    bool wanted = false;
    // entries holds at most three names, so a linear scan is enough; the comparison is by content,
    // std::string against const char*.
    for (const auto& entry : entries) wanted = wanted || it->first == entry.first;
    if (wanted) {
      ++it;
    } else if (spareBackingCount_ < spareBackings_.size()) {
      // The iterator is post-incremented before the extraction runs, because extraction
      // invalidates only the extracted node's iterator.
      spareBackings_[spareBackingCount_++] = backings.extract(it++);
    } else {
      it = backings.erase(it);
    }
  }
  for (const auto& [name, array] : entries) {
    auto it = backings.find(name);
    if (it != backings.end()) {
      // The name is already present, so only the backing array it points at changes.
      it->second = *array;
    } else if (spareBackingCount_ > 0) {
      auto node = std::move(spareBackings_[--spareBackingCount_]);
      // A node's key may only be changed while the node is outside the map; the renamed node is
      // then inserted under its new name.
      node.key() = name;
      node.mapped() = *array;
      backings.insert(std::move(node));
    } else {
      backings.emplace(name, *array);
    }
  }
}

TdtDecoderV3::ReusableJointInput::ReusableJointInput(std::shared_ptr<MLMultiArray> encoderStepArray,
                                                     std::shared_ptr<MLMultiArray> decoderStepArray)
    : encoderStep(std::move(encoderStepArray)), decoderStep(std::move(decoderStepArray)) {}

std::set<std::string> TdtDecoderV3::ReusableJointInput::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> TdtDecoderV3::ReusableJointInput::featureValue(
    const std::string& name) const {
  if (name == "encoder_step") return MLFeatureValue::withMultiArray(encoderStep);
  if (name == "decoder_step") return MLFeatureValue::withMultiArray(decoderStep);
  return std::nullopt;
}

// The options start from AsrModels::optimizedPredictionOptions(); from then on every model call
// rewrites their backing map through setOutputBackings.
TdtDecoderV3::TdtDecoderV3(ASRConfig config)
    : logger_("TDT"),
      config_(std::move(config)),
      predictionOptions_(AsrModels::optimizedPredictionOptions()) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(
    const std::shared_ptr<MLMultiArray>& encoderOutput, std::int64_t encoderSequenceLength,
    std::int64_t actualAudioFrames, const platform::MLModel& decoderModel,
    const platform::MLModel& jointModel, TdtDecoderState& decoderState,
    std::int64_t contextFrameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset,
    std::stop_token stopToken) {
  const TdtConfig& tdt = config_.tdtConfig;
  const std::int64_t blank = tdt.blankId;

  // A window of zero or one frame is not decoded: the hypothesis comes back empty and the state
  // untouched.
  if (encoderSequenceLength <= 1) return TdtHypothesis(decoderState);

  const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
  TdtHypothesis hypothesis(decoderState);
  // Seeded from the state, so the first decoder input continues where the previous window stopped.
  hypothesis.lastToken = decoderState.lastToken;

  std::int64_t t;
  // Without a carried jump, decoding starts at contextFrameAdjustment. A carried jump is shifted
  // by this window's context and clamped at 0: jump 2 with context 10 starts at 12, and jump -3
  // with context 0 starts at 0. A jump of exactly 0 with no context starts at frame 25.
  if (!decoderState.timeJump) {
    t = contextFrameAdjustment;
  } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
    t = 25;
  } else {
    t = std::max<std::int64_t>(0, *decoderState.timeJump + contextFrameAdjustment);
  }
  // Never past the frames the encoder output actually holds.
  const std::int64_t E =
      std::min({encoderSequenceLength, contextFrameAdjustment + actualAudioFrames, frames.count()});
  // With sequence length 188, context 10, 150 audio frames and 188 frames held, E = min(188, 160,
  // 188) = 160 and L = 159.
  const std::int64_t L = E - 1;
  // The carried jump already lies past this window's end, so the call returns at once and leaves
  // the state as it was, time jump included.
  if (t >= E) return TdtHypothesis(decoderState);

  // Working set, made once per call.
  const auto targetArray = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  const auto targetLengthArray = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  // Each decoder run feeds exactly one token, so the target length stays 1 for the whole call.
  targetLengthArray->setValue(0, 1);
  const auto encoderStep = ANEOptimizer::createANEAlignedArray({1, config_.encoderHiddenSize, 1},
                                                               MLMultiArrayDataType::float32);
  const auto decoderStep = ANEOptimizer::createANEAlignedArray({1, config_.decoderHiddenSize, 1},
                                                               MLMultiArrayDataType::float32);
  const ReusableJointInput jointInput(encoderStep, decoderStep);
  // The destination stride comes from the aligned array itself, so copyFrame writes correctly into
  // a padded layout.
  const std::int64_t encoderDestStride = encoderStep->strides()[1];
  float* const encoderDest = encoderStep->data<float>();
  // One-element backings for the joint's three outputs, made once per call and overwritten by
  // every joint run.
  const auto tokenIdBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
  const auto tokenProbBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
  const auto durationBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);

  // Binds the working set once, so each step passes only the frame index.
  auto joint = [&](std::int64_t frame) {
    return runJointPrepared(frames, frame, *decoderStep, jointModel, *encoderStep, encoderDest,
                            encoderDestStride, jointInput, tokenIdBacking, tokenProbBacking,
                            durationBacking);
  };

  // A fresh or reset state starts from zeroed arrays primed with the blank.
  if (!decoderState.lastToken && !decoderState.predictorOutput) {
    // The arrays are zeroed in place because runDecoder backs h_out and c_out with these same
    // arrays. Priming with the blank gives the decoder output the first joint needs, and the
    // primed state goes into hypothesis.decState, which the loop's stepState then starts from.
    resetData(*decoderState.hiddenState, 0);
    resetData(*decoderState.cellState, 0);
    DecoderRun primed =
        runDecoder(blank, decoderState, decoderModel, targetArray, targetLengthArray);
    decoderState.predictorOutput =
        extractFeatureValue(*primed.output, "decoder", "Invalid decoder output");
    hypothesis.decState = std::move(primed.newState);
  }

  // Room for every token the window may store, so the step loop does not grow them.
  const auto capacity = static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min(tdt.maxTokensPerChunk, 2 * (E - t))));
  // With maxTokensPerChunk 150 and 60 frames left, capacity is min(150, 120) = 120; a negative
  // span gives 0.
  hypothesis.ySequence.reserve(capacity);
  hypothesis.timestamps.reserve(capacity);
  hypothesis.tokenDurations.reserve(capacity);
  hypothesis.tokenConfidences.reserve(capacity);

  // Together these count the tokens emitted at one frame; -1 matches no frame, so the first
  // emission always starts a new count.
  std::int64_t repeatMarker = -1;
  std::int64_t repeatCount = 0;
  std::int64_t emittedCount = 0;
  while (t < E) {
    checkCancellation(stopToken);
    const std::int64_t label = hypothesis.lastToken.value_or(blank);
    // The state to feed the decoder: the one left by this call's last decoder run, or the caller's
    // state before any run.
    TdtDecoderState stepState = hypothesis.decState ? *hypothesis.decState : decoderState;

    // A cached output exists after priming and after every emission, so the decoder runs here only
    // when the cache was cleared, for example after one of the ids of endsWithoutCachedOutput.
    std::shared_ptr<MLMultiArray> decoderOutput = decoderState.predictorOutput;
    if (!decoderOutput) {
      DecoderRun run = runDecoder(label, stepState, decoderModel, targetArray, targetLengthArray);
      decoderOutput = extractFeatureValue(*run.output, "decoder", "Invalid decoder output");
      stepState = std::move(run.newState);
    }
    populatePreparedDecoderProjection(*decoderOutput, *decoderStep);

    JointDecision decision = joint(std::min(t, L));
    std::int64_t token = decision.token;
    float probability = clampProbability(decision.probability);
    std::int64_t duration = mapDurationBin(decision.durationBin, tdt.durationBins);

    // A second non-blank of zero duration at a frame that already emitted a token is given one
    // frame, so the decoder cannot stall there.
    if (token != blank && duration == 0 && t == repeatMarker && repeatCount >= 1) duration = 1;
    // A zero-duration blank would revisit the same frame with the same decoder input and repeat
    // forever, so it takes one frame.
    if (token == blank && duration == 0) duration = 1;

    // The frame at which the decision was made, kept before t moves on; timestamps use it.
    std::int64_t emissionFrame = t;
    t += duration;

    // Runs of blanks are consumed here without a decoder run: the last token has not changed, so
    // only the encoder frame differs between these joint calls.
    while (t < E && token == blank) {
      checkCancellation(stopToken);
      emissionFrame = t;
      decision = joint(std::min(t, L));
      token = decision.token;
      probability = clampProbability(decision.probability);
      duration = mapDurationBin(decision.durationBin, tdt.durationBins);
      if (token == blank && duration == 0) duration = 1;
      t += duration;
    }

    // A token decided at a frame inside the window is kept even when its duration
    // carries t to the end: it is the last word of the window.
    if (token == blank) continue;

    // Counting comes before storing, so at most maxTokensPerChunk tokens are kept; the token that
    // passes the limit is dropped and the window's decoding stops.
    if (++emittedCount > tdt.maxTokensPerChunk) {
      logger_.warning("Token limit of " + std::to_string(tdt.maxTokensPerChunk) +
                      " reached in the window starting at global frame " +
                      std::to_string(globalFrameOffset) + "; frames from " +
                      std::to_string(globalFrameOffset + emissionFrame - contextFrameAdjustment) +
                      " on are not decoded");
      break;
    }

    hypothesis.ySequence.push_back(token);
    hypothesis.score += probability;
    // With globalFrameOffset 1000, context 10 and an emission at frame 25, the timestamp is 1000 +
    // 15 = 1015.
    hypothesis.timestamps.push_back(globalFrameOffset + (emissionFrame - contextFrameAdjustment));
    hypothesis.tokenConfidences.push_back(probability);
    hypothesis.tokenDurations.push_back(duration);
    hypothesis.lastToken = token;

    // Feeding the token right away caches its decoder output, so the next step's joint can use it
    // without a decoder run of its own.
    DecoderRun fed = runDecoder(token, stepState, decoderModel, targetArray, targetLengthArray);
    decoderState.predictorOutput =
        extractFeatureValue(*fed.output, "decoder", "Invalid decoder output");
    hypothesis.decState = std::move(fed.newState);

    // A token at the same frame as the previous emission extends the count; a token at a new frame
    // restarts it at 1.
    if (emissionFrame == repeatMarker) {
      ++repeatCount;
    } else {
      repeatMarker = emissionFrame;
      repeatCount = 1;
    }
    // Once maxSymbolsPerStep tokens have come from one frame, time is forced on by one frame,
    // capped at E, and the count restarts.
    if (repeatCount >= tdt.maxSymbolsPerStep) {
      t = std::min(t + 1, E);
      repeatMarker = -1;
      repeatCount = 0;
    }
  }

  // The carried fields are written only here, after the loop; an exception thrown earlier leaves
  // lastToken and timeJump as they were.
  decoderState.lastToken = hypothesis.lastToken;
  if (isLastChunk) {
    decoderState.finalizeLastChunk();
  } else {
    if (decoderState.lastToken && endsWithoutCachedOutput(*decoderState.lastToken)) {
      decoderState.predictorOutput.reset();
    }
    // How far t overshot the window end: with E = 160 and a final t of 163 the jump is 3, and the
    // next window starts 3 frames past its context.
    decoderState.timeJump = t - E;
  }
  return hypothesis;
}

TdtDecoderV3::DecoderRun TdtDecoderV3::runDecoder(
    std::int64_t token, const TdtDecoderState& state, const platform::MLModel& model,
    const std::shared_ptr<MLMultiArray>& targetArray,
    const std::shared_ptr<MLMultiArray>& targetLengthArray) {
  // The target array is int32; setValue takes the id as a double.
  targetArray->setValue(0, static_cast<double>(token));
  const DecoderStepInput inputs(targetArray, targetLengthArray, state.hiddenState, state.cellState);
  // h_out and c_out are backed by the state's own h_in and c_in arrays, so the model's answers
  // land in those arrays.
  setOutputBackings({{"h_out", &state.hiddenState}, {"c_out", &state.cellState}});
  // newState is constructed from `state` and then updated from the prediction's outputs.
  DecoderRun run{model.prediction(inputs, predictionOptions_), state};
  run.newState.update(*run.output);
  return run;
}

std::shared_ptr<MLMultiArray> TdtDecoderV3::extractFeatureValue(
    const platform::MLFeatureProvider& provider, const std::string& key,
    std::string_view errorMessage) {
  auto value = provider.featureValue(key);
  // Throws when the name is missing and also when the value is not a multi-array.
  if (!value || !value->multiArrayValue())
    throw ASRError::processingFailed(std::string(errorMessage));
  return value->multiArrayValue();
}

void TdtDecoderV3::populatePreparedDecoderProjection(const MLMultiArray& projection,
                                                     MLMultiArray& preparedDecoderStep) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeList(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                     std::to_string(shape[0]));
  }
  if (projection.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(platform::describe(projection.dataType())));
  }
  const auto& destinationShape = preparedDecoderStep.shape();
  if (preparedDecoderStep.dataType() != MLMultiArrayDataType::float32 ||
      destinationShape.size() != 3 || destinationShape[0] != 1 || destinationShape[1] < 1 ||
      destinationShape[2] != 1) {
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                     shapeString(preparedDecoderStep));
  }
  // h is taken from the destination, so the two accepted layouts are [1, h, 1] and [1, 1, h].
  const std::int64_t h = destinationShape[1];
  std::size_t hiddenAxis;
  // Axis 2 is tried first; when h is 1, both axes match and axis 2 wins.
  if (shape[2] == h) {
    hiddenAxis = 2;
  } else if (shape[1] == h) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     shapeList(shape));
  }
  const std::size_t timeAxis = hiddenAxis == 2 ? 1 : 2;
  if (shape[timeAxis] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeList(shape));
  }
  const std::int32_t destinationStride =
      makeBlasIndex(preparedDecoderStep.strides()[1], "Decoder destination stride");
  const std::int64_t s = projection.strides()[hiddenAxis];
  // These are the element offsets of the first and last values read: with h 640 and stride 1,
  // highest is 639, which must lie below the buffer's capacity, and any negative stride is
  // rejected.
  const std::int64_t lowest = std::min<std::int64_t>(0, (h - 1) * s);
  const std::int64_t highest = std::max<std::int64_t>(0, (h - 1) * s);
  // Bounded by what the buffer holds, so padded (aligned) layouts pass.
  if (lowest < 0 || highest >= projection.capacityElements()) {
    throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
  }
  const float* source = projection.data<float>();
  float* destination = preparedDecoderStep.data<float>();
  // Both sides are contiguous, so one memcpy of h floats is enough.
  if (s == 1 && destinationStride == 1) {
    std::memcpy(destination, source, static_cast<std::size_t>(h) * sizeof(float));
    return;
  }
  const std::int32_t n = makeBlasIndex(h, "Decoder projection length");
  const std::int32_t sourceStride = makeBlasIndex(s, "Decoder projection stride");
  // In the strided case the length and strides pass through makeBlasIndex into BLAS's int32
  // parameters.
  cblas_scopy(n, source, sourceStride, destination, destinationStride);
}

// The decoder step must already hold the current decoder output, filled by
// populatePreparedDecoderProjection; this method fills only the encoder step, from frame
// timeIndex.
TdtDecoderV3::JointDecision TdtDecoderV3::runJointPrepared(
    const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
    const MLMultiArray& preparedDecoderStep, const platform::MLModel& model,
    const MLMultiArray& encoderStep, float* encoderDestPtr, std::int64_t encoderDestStride,
    const ReusableJointInput& inputProvider, const std::shared_ptr<MLMultiArray>& tokenIdBacking,
    const std::shared_ptr<MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<MLMultiArray>& durationBacking) {
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
  ANEOptimizer::prefetchToNeuralEngine(encoderStep);
  ANEOptimizer::prefetchToNeuralEngine(preparedDecoderStep);
  // Backing the three outputs with the per-call arrays makes the joint write its answers into them
  // instead of allocating new ones.
  setOutputBackings({{"token_id", &tokenIdBacking},
                     {"token_prob", &tokenProbBacking},
                     {"duration", &durationBacking}});
  const auto output = model.prediction(inputProvider, predictionOptions_);
  const auto tokenId =
      extractFeatureValue(*output, "token_id", "Joint decision output missing token_id");
  const auto tokenProb =
      extractFeatureValue(*output, "token_prob", "Joint decision output missing token_prob");
  const auto duration =
      extractFeatureValue(*output, "duration", "Joint decision output missing duration");
  // Each answer must be a single element; any other count throws.
  if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  }
  // Each value is read as a double, narrowed to int32 or float, and stored in JointDecision's
  // wider fields.
  return JointDecision{static_cast<std::int32_t>(tokenId->value(0)),
                       static_cast<float>(tokenProb->value(0)),
                       static_cast<std::int32_t>(duration->value(0))};
}

}  // namespace korvane
