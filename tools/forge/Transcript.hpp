#pragma once
// What a recognizer must make of a tone recording: every token with its id, text, encoder
// frame, duration, probability and timing, the joined text and the overall confidence,
// computed the way the engine's result builder does. Plain values, freely copied.

#include <cstdint>
#include <string>
#include <vector>

namespace forge {

struct ExpectedToken {
  std::int32_t tokenId = 0;
  std::string piece;          // the vocabulary text, e.g. "▁hel"
  std::string token;          // the timing text: the piece with every "▁" turned into a space
  std::int64_t frame = 0;     // global encoder frame of the decision
  std::int64_t duration = 0;  // frames, as the joint answers (after the forced minimum)
  float probability = 0;      // the joint's token_prob for it
  double startSeconds = 0;
  double endSeconds = 0;

  friend bool operator==(const ExpectedToken&, const ExpectedToken&) = default;
};

struct Transcript {
  std::vector<ExpectedToken> tokens;
  std::string text;         // pieces joined, "▁" as spaces, spaces trimmed at both ends
  float confidence = 0.1f;  // mean probability limited to 0.1 ... 1.0; 0.1 for empty text

  std::vector<std::int32_t> tokenIds() const;
  std::vector<std::int64_t> frames() const;
  std::vector<std::int64_t> durations() const;

  // Fills text, confidence and every token's timing from ids, pieces, frames, durations and
  // probabilities, with the rules of the engine's result builder.
  void finish();

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

}  // namespace forge
