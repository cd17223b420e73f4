#pragma once
// Greedy token-and-duration transducer decoding of one audio window. At every step the
// joint model looks at one encoder frame and at the decoder (prediction network) output
// for the last emitted token and answers a token, its probability and a duration bin: a
// blank moves time on by its duration, any other token is emitted at the current frame,
// fed to the decoder, and moves time on by its duration, which may be zero.
//
// A decoder serves one window and is then dropped. It owns a working set made once per
// call (the joint's two input arrays, its three output backings, the decoder's target
// arrays) so that no multi-array is made per step; the models write into those arrays
// and into the caller's decoder state in place.
// Thread safety: none; one call at a time, and the caller lends the state exclusively.

#include "engine/ASR/AsrTypes.hpp"
#include "engine/ASR/TDT/EncoderFrameView.hpp"
#include "engine/ASR/TDT/TdtDecoderState.hpp"
#include "engine/ASR/TDT/TdtHypothesis.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvane {

class TdtDecoderV3 {
 public:
  struct JointDecision {
    std::int64_t token = 0;
    float probability = 0;  // as the joint gives it
    std::int64_t durationBin = 0;
  };

  // The joint's inputs over two arrays that never change identity; every prediction
  // sees their current contents.
  class ReusableJointInput final : public platform::MLFeatureProvider {
   public:
    ReusableJointInput(std::shared_ptr<platform::MLMultiArray> encoderStep,
                       std::shared_ptr<platform::MLMultiArray> decoderStep);
    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

    const std::shared_ptr<platform::MLMultiArray> encoderStep;  // "encoder_step" [1, D, 1]
    const std::shared_ptr<platform::MLMultiArray> decoderStep;  // "decoder_step" [1, P, 1]
  };

  struct DecoderRun {
    std::shared_ptr<platform::MLFeatureProvider> output;
    TdtDecoderState newState;
  };

  // Works at the sizes and blank of `config` (encoderHiddenSize D, decoderHiddenSize P,
  // tdtConfig.blankId), which must be those of the models it is given.
  explicit TdtDecoderV3(ASRConfig config);

  // Decodes window frames [start, E) of `encoderOutput` (float32, [1, D, T] or [1, T, D]),
  // where E = min(encoderSequenceLength, contextFrameAdjustment + actualAudioFrames, the
  // frames the output holds). Tokens carry global frames: globalFrameOffset + (frame −
  // contextFrameAdjustment). The state is read at the start, advanced in place, and its
  // carried fields rewritten at the end; on the last chunk it keeps no cached output and
  // no time jump. Throws ASRError::processingFailed for malformed model outputs, the
  // runtime's errors unchanged, and CancellationError when `stopToken` is triggered.
  TdtHypothesis decodeWithTimings(
      const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
      std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
      const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
      TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment = 0,
      bool isLastChunk = false, std::int64_t globalFrameOffset = 0, std::stop_token stopToken = {});

  // One decoder run on `token`: "h_out"/"c_out" are written over the state's own arrays.
  DecoderRun runDecoder(std::int64_t token, const TdtDecoderState& state,
                        const platform::MLModel& model,
                        const std::shared_ptr<platform::MLMultiArray>& targetArray,
                        const std::shared_ptr<platform::MLMultiArray>& targetLengthArray);

  // The named output as a multi-array, or ASRError::processingFailed(errorMessage).
  static std::shared_ptr<platform::MLMultiArray> extractFeatureValue(
      const platform::MLFeatureProvider& provider, const std::string& key,
      std::string_view errorMessage);

  // Copies a "decoder" output ([1, P, 1] or [1, 1, P], any strides) into the joint's
  // decoder step (float32 [1, P, 1], whose P it takes). Throws ASRError::processingFailed
  // on a bad shape, type or stride.
  static void populatePreparedDecoderProjection(const platform::MLMultiArray& projection,
                                                platform::MLMultiArray& preparedDecoderStep);

  // One joint run at encoder frame `timeIndex`, its answers written into the backings.
  JointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                 const platform::MLMultiArray& preparedDecoderStep,
                                 const platform::MLModel& model,
                                 const platform::MLMultiArray& encoderStep, float* encoderDestPtr,
                                 std::int64_t encoderDestStride,
                                 const ReusableJointInput& inputProvider,
                                 const std::shared_ptr<platform::MLMultiArray>& tokenIdBacking,
                                 const std::shared_ptr<platform::MLMultiArray>& tokenProbBacking,
                                 const std::shared_ptr<platform::MLMultiArray>& durationBacking);

  const ASRConfig& config() const noexcept { return config_; }

 private:
  using BackingNode = decltype(platform::MLPredictionOptions::outputBackings)::node_type;

  // Points the prediction options' backings at exactly these outputs. Nodes of names no
  // longer wanted are kept aside and renamed for the next names, so that switching
  // between the decoder's and the joint's backings, step after step, allocates nothing.
  void setOutputBackings(
      std::initializer_list<std::pair<const char*, const std::shared_ptr<platform::MLMultiArray>*>>
          entries);

  AppLogger logger_;
  ASRConfig config_;
  platform::MLPredictionOptions predictionOptions_;
  std::array<BackingNode, 3> spareBackings_;
  std::size_t spareBackingCount_ = 0;
};

}  // namespace korvane
