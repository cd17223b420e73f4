/*
 * Derives a transcript's joined text, per-token timing and overall confidence from the token ids,
 * pieces, frames, durations and probabilities it already holds; the tokens are sorted by frame
 * first, because both the timing of zero-duration tokens and the text depend on that order.
 */
#include "tools/forge/Transcript.hpp"

#include "tools/forge/Layout.hpp"

#include <algorithm>

namespace forge {
namespace {

const std::string kWordBoundary = "\u2581";  // "▁", the word boundary of the vocabulary

// Turns each "▁" byte sequence into one space and copies every other byte; for example, "▁hel"
// becomes " hel" and "lo" stays "lo".
std::string spaced(const std::string& piece) {
  std::string text;
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
      text += ' ';
      i += kWordBoundary.size();
    } else {
      text += piece[i++];
    }
  }
  return text;
}

// Returns an empty string when the text holds only blanks, because find_first_not_of then gives
// npos.
std::string trimmed(const std::string& text, const char* blanks) {
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::int32_t> Transcript::tokenIds() const {
  std::vector<std::int32_t> ids;
  for (const auto& token : tokens) ids.push_back(token.tokenId);
  return ids;
}

std::vector<std::int64_t> Transcript::frames() const {
  std::vector<std::int64_t> frames;
  for (const auto& token : tokens) frames.push_back(token.frame);
  return frames;
}

std::vector<std::int64_t> Transcript::durations() const {
  std::vector<std::int64_t> durations;
  for (const auto& token : tokens) durations.push_back(token.duration);
  return durations;
}

void Transcript::finish() {
  // A stable sort keeps tokens that share a frame, such as both halves of a zero-duration pair, in
  // the order they were added.
  std::stable_sort(
      tokens.begin(), tokens.end(),
      [](const ExpectedToken& a, const ExpectedToken& b) { return a.frame < b.frame; });
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ExpectedToken& token = tokens[i];
    token.token = spaced(token.piece);
    joined += token.token;
    // Times are whole frames times kFrameSeconds; a token at frame 5 with duration 2 spans 5 to 7
    // frame lengths.
    token.startSeconds = static_cast<double>(token.frame) * kFrameSeconds;
    double end = token.startSeconds + kFrameSeconds;
    if (token.duration > 0) {
      end = token.startSeconds +
            std::max(static_cast<double>(token.duration) * kFrameSeconds, kFrameSeconds);
    } else if (i + 1 < tokens.size()) {
      end = std::max(end, static_cast<double>(tokens[i + 1].frame) * kFrameSeconds);
    }
    // Guarantees that every token ends at least 1 ms after it starts.
    token.endSeconds = std::max(end, token.startSeconds + 0.001);
  }
  text = trimmed(joined, " \t");
  // Text made only of whitespace, or no tokens at all, gives the floor confidence of 0.1 without
  // averaging.
  if (trimmed(text, " \t\n\r\v\f").empty() || tokens.empty()) {
    confidence = 0.1f;
    return;
  }
  float sum = 0;
  for (const auto& token : tokens) sum += token.probability;
  // The mean probability, held to 0.1 ... 1.0; for example, probabilities 0.9 and 0.5 give 0.7,
  // and a mean of 0.05 gives 0.1.
  confidence = std::max(std::min(sum / static_cast<float>(tokens.size()), 1.0f), 0.1f);
}

}  // namespace forge
