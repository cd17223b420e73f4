/*
 * Wraps TdtDecoderV3. The wrapper holds an ASRConfig whose blank id has been replaced by the one
 * given. Each decodeWithTimings call builds a fresh V3 decoder from that config and forwards every
 * argument unchanged.
 */
#include "engine/ASR/TDT/TdtDecoderV2.hpp"

namespace korvane {

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config, std::int64_t blankId)
    : config_(adaptConfigForV2(config, blankId)) {}

ASRConfig TdtDecoderV2::adaptConfigForV2(const ASRConfig& config, std::int64_t blankId) {
  // When the blank id already matches, the config is kept whole.
  if (config.tdtConfig.blankId == blankId) return config;
  // Otherwise only sampleRate, tdtConfig and the two hidden sizes are carried over, and every
  // other field takes ASRConfig's default. For example, a blank of 8192 with a requested blankId
  // of 1024 gives 1024.
  ASRConfig adapted;
  adapted.sampleRate = config.sampleRate;
  adapted.tdtConfig = config.tdtConfig;
  adapted.tdtConfig.blankId = blankId;
  adapted.encoderHiddenSize = config.encoderHiddenSize;
  adapted.decoderHiddenSize = config.decoderHiddenSize;
  return adapted;
}

TdtHypothesis TdtDecoderV2::decodeWithTimings(
    const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
    std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
    const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
    TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
    std::int64_t globalFrameOffset, std::stop_token stopToken) {
  // The decoder object lives only for this call. What crosses calls travels in decoderState.
  TdtDecoderV3 decoder(config_);
  return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames,
                                   decoderModel, jointModel, decoderState, contextFrameAdjustment,
                                   isLastChunk, globalFrameOffset, std::move(stopToken));
}

}  // namespace korvane
