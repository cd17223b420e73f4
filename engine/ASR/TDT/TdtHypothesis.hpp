#pragma once
// The result of one decoding call: the emitted token ids in order, and per token its
// global encoder frame, the frames the decoder advanced after it and its probability;
// plus the decoder state after the call's last decoder run. A plain value.

#include "engine/ASR/TDT/TdtDecoderState.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

struct TdtHypothesis {
  float score = 0;  // sum of the emitted tokens' probabilities
  std::vector<std::int64_t> ySequence;
  std::optional<TdtDecoderState> decState;
  std::vector<std::int64_t> timestamps;      // global encoder frames (0.08 s each)
  std::vector<std::int64_t> tokenDurations;  // encoder frames
  std::vector<float> tokenConfidences;       // 0...1
  std::optional<std::int64_t> lastToken;

  explicit TdtHypothesis(TdtDecoderState state) : decState(std::move(state)) {}

  bool isEmpty() const noexcept { return ySequence.empty(); }
};

}  // namespace korvane
