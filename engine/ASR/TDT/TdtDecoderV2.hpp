#pragma once
// The greedy decoder of the sets besides v3: the same decoding as TdtDecoderV3, under a
// configuration whose blank id is the set's (1024 in the v2 and tdtCtc110m sets).
// Serves one window. Thread safety: none; one call at a time.

#include "engine/ASR/TDT/TdtDecoderV3.hpp"

namespace korvane {

class TdtDecoderV2 {
 public:
  static constexpr std::int64_t kBlankId = 1024;  // the v2 and tdtCtc110m vocabularies'

  explicit TdtDecoderV2(const ASRConfig& config, std::int64_t blankId = kBlankId);

  // As TdtDecoderV3::decodeWithTimings, arguments passed through unchanged.
  TdtHypothesis decodeWithTimings(
      const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
      std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
      const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
      TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment = 0,
      bool isLastChunk = false, std::int64_t globalFrameOffset = 0, std::stop_token stopToken = {});

  // The configuration unchanged when its blank id is `blankId`; otherwise a copy with that
  // blank id, its sizes, and the streaming fields at their defaults.
  static ASRConfig adaptConfigForV2(const ASRConfig& config, std::int64_t blankId = kBlankId);

  const ASRConfig& config() const noexcept { return config_; }

 private:
  ASRConfig config_;
};

}  // namespace korvane
