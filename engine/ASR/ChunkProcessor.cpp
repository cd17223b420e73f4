/*
 * Transcribes audio longer than one model pass by cutting it into overlapping windows and decoding
 * each with a freshly reset decoder state through AsrManager::executeMLInferenceWithTimings.
 * Windows start one stride apart, and every window after the first is preceded by one frame of
 * earlier audio as context. The token lists are folded left to right: each new window is merged
 * into everything merged so far by matching tokens in the overlap, with a midpoint cut as the
 * fallback. The final list goes through AsrManager::processTranscriptionResult, the same builder
 * the single-pass path uses.
 */
#include "engine/ASR/ChunkProcessor.hpp"

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/ASR/TDT/TdtDecoderState.hpp"
#include "engine/Shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvane {
namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t kSampleRate = 16000;
constexpr double kOverlapSeconds = 2.0;
constexpr std::int64_t kMelContextSamples = ASRConstants::samplesPerEncoderFrame;
constexpr double kFrameDuration = static_cast<double>(kFrame) / static_cast<double>(kSampleRate);

using TimedToken = ChunkProcessor::TimedToken;

// The caller's samples, read in place.
class BorrowedSampleSource final : public StreamingAudioSampleSource {
 public:
  // Holds only a view, so the caller's samples must outlive the processor.
  explicit BorrowedSampleSource(std::span<const float> samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    const auto size = static_cast<std::int64_t>(samples_.size());
    // Out-of-range or empty requests copy nothing, and a read past the end is cut short; the
    // window was zero-filled beforehand, so those places stay zero.
    if (offset < 0 || count <= 0 || offset >= size) return;
    std::copy_n(samples_.begin() + offset, std::min(count, size - offset), destination);
  }

 private:
  std::span<const float> samples_;
};

struct IndexedToken {
  std::size_t index;  // position in its window's list
  TimedToken token;
  double start;  // seconds
  double end;    // seconds
};
using Pair = std::pair<std::size_t, std::size_t>;  // positions in the two overlap lists

double startTime(const TimedToken& token) {
  return static_cast<double>(token.timestamp) * kFrameDuration;
}

bool tokensMatch(const IndexedToken& a, const IndexedToken& b, double tolerance) {
  // A match needs the same token id and starts closer than the tolerance: with 1 s, starts at 10.0
  // and 10.9 match, while 10.0 and 11.0 do not.
  return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
}

std::int64_t frameDistance(const IndexedToken& a, const IndexedToken& b) {
  return std::llabs(a.token.timestamp - b.token.timestamp);
}

// A left token that the right window holds too cannot lie before the right window's own
// audio (less the matching tolerance).
std::size_t holdableByRight(const std::vector<IndexedToken>& overlapLeft, double rightWindowStart,
                            double tolerance) {
  return static_cast<std::size_t>(std::count_if(
      overlapLeft.begin(), overlapLeft.end(),
      [&](const IndexedToken& t) { return t.start >= rightWindowStart - tolerance; }));
}

// The longest run of matching tokens walked forward in both lists; of equally long runs
// the one whose tokens lie closest in time, then the first found.
std::vector<Pair> findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight,
                                          double tolerance) {
  std::vector<Pair> best;
  // bestDistance only matters once best is non-empty; the first run found always beats the empty
  // start.
  std::int64_t bestDistance = 0;
  std::vector<Pair> run;
  for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
    // Every matching start pair begins a run, so runs lying inside longer runs are tried too; the
    // cost grows with left size × right size × run length.
    for (std::size_t j = 0; j < overlapRight.size(); ++j) {
      if (!tokensMatch(overlapLeft[i], overlapRight[j], tolerance)) continue;
      run.clear();
      std::int64_t distance = 0;
      for (std::size_t a = i, b = j; a < overlapLeft.size() && b < overlapRight.size() &&
                                     tokensMatch(overlapLeft[a], overlapRight[b], tolerance);
           ++a, ++b) {
        run.emplace_back(a, b);
        distance += frameDistance(overlapLeft[a], overlapRight[b]);
      }
      // Strict comparisons keep the earliest of runs that are equal in length and distance.
      if (run.size() > best.size() || (run.size() == best.size() && distance < bestDistance)) {
        best = run;
        bestDistance = distance;
      }
    }
  }
  return best;
}

// The most pairs of matching tokens in order in both lists; of equally many, the pairing
// whose tokens lie closest in time.
std::vector<Pair> findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                    const std::vector<IndexedToken>& overlapRight,
                                                    double tolerance) {
  // Scores compare by pair count first, then by lower summed frame distance.
  struct Score {
    std::int64_t pairs = 0;
    std::int64_t distance = 0;
    bool betterThan(const Score& other) const {
      return pairs > other.pairs || (pairs == other.pairs && distance < other.distance);
    }
    bool operator==(const Score&) const = default;
  };
  const std::size_t n = overlapLeft.size(), m = overlapRight.size();
  // Row 0 and column 0 stay zero scores; they stand for the empty prefixes.
  std::vector<Score> table((n + 1) * (m + 1));
  auto at = [&](std::size_t i, std::size_t j) -> Score& { return table[i * (m + 1) + j]; };
  auto matched = [&](std::size_t i, std::size_t j) {
    const Score& before = at(i - 1, j - 1);
    return Score{before.pairs + 1,
                 before.distance + frameDistance(overlapLeft[i - 1], overlapRight[j - 1])};
  };
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      // A cell takes the better of dropping the last left token or the last right token, and ties
      // keep the drop of the left token.
      Score best = at(i - 1, j);
      if (at(i, j - 1).betterThan(best)) best = at(i, j - 1);
      if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
        const Score withPair = matched(i, j);
        // A match replaces the choice unless it is strictly worse, so equal scores prefer pairing.
        if (!best.betterThan(withPair)) best = withPair;
      }
      at(i, j) = best;
    }
  }
  std::vector<Pair> pairs;
  // Walks back from the full table, taking a pair wherever the cell's score equals the score its
  // match would give, and otherwise stepping to the neighbour that holds the same score. Pairs
  // come out last first, hence the reverse below.
  for (std::size_t i = n, j = m; i > 0 && j > 0;) {
    if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance) &&
        matched(i, j) == at(i, j)) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (at(i, j - 1) == at(i, j)) {
      --j;
    } else {
      --i;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<TimedToken> mergeUsingMatches(const std::vector<Pair>& matches,
                                          const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight,
                                          const std::vector<TimedToken>& left,
                                          const std::vector<TimedToken>& right) {
  // Needs a non-empty match list whose left and right positions both strictly rise, as both
  // finders produce; everything in left before the first matched token is kept.
  std::vector<TimedToken> out(
      left.begin(),
      left.begin() + static_cast<std::ptrdiff_t>(overlapLeft[matches.front().first].index));
  for (std::size_t k = 0; k < matches.size(); ++k) {
    const std::size_t leftIndex = overlapLeft[matches[k].first].index;
    const std::size_t rightIndex = overlapRight[matches[k].second].index;
    // Of each matched pair, the left window's token is kept.
    out.push_back(left[leftIndex]);
    if (k + 1 == matches.size()) continue;
    const std::size_t nextLeft = overlapLeft[matches[k + 1].first].index;
    const std::size_t nextRight = overlapRight[matches[k + 1].second].index;
    const std::size_t leftGap = nextLeft - leftIndex - 1;
    const std::size_t rightGap = nextRight - rightIndex - 1;
    // Between two pairs, the side with more unmatched tokens fills the gap, and left wins ties: a
    // left gap of 1 and a right gap of 2 take the two right tokens.
    if (rightGap > leftGap) {
      out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(rightIndex + 1),
                 right.begin() + static_cast<std::ptrdiff_t>(nextRight));
    } else {
      out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(leftIndex + 1),
                 left.begin() + static_cast<std::ptrdiff_t>(nextLeft));
    }
  }
  const std::size_t lastRight = overlapRight[matches.back().second].index;
  // After the last pair, the rest comes from the right window.
  out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(lastRight + 1), right.end());
  return out;
}

// Left tokens that start before the cut, right tokens that start at or after it, so a
// token at the cut is taken once.
std::vector<TimedToken> mergeByMidpoint(const std::vector<TimedToken>& left,
                                        const std::vector<TimedToken>& right, double leftEndTime,
                                        double rightStartTime) {
  // For example, a left end at 10.08 s and a right start at 9.0 s put the cut at 9.54 s.
  const double cut = (leftEndTime + rightStartTime) / 2;
  std::vector<TimedToken> out;
  for (const auto& token : left) {
    if (startTime(token) < cut) out.push_back(token);
  }
  for (const auto& token : right) {
    if (startTime(token) >= cut) out.push_back(token);
  }
  return out;
}

}  // namespace

std::int64_t ChunkProcessor::chunkSamples() {
  // A window holds its chunk plus one frame of context and must keep one mel hop of
  // maxModelSamples free. The result is rounded down to whole frames and is never below one frame.
  const std::int64_t usable =
      ASRConstants::maxModelSamples - kMelContextSamples - ASRConstants::melHopSize;
  return std::max<std::int64_t>(usable, kFrame) / kFrame * kFrame;
}

std::int64_t ChunkProcessor::overlapSamples() {
  // Two seconds at 16 kHz is 32000 samples, capped at half a chunk and rounded down to whole
  // frames.
  const auto wanted = static_cast<std::int64_t>(kOverlapSeconds * static_cast<double>(kSampleRate));
  return std::min(wanted, chunkSamples() / 2) / kFrame * kFrame;
}

std::int64_t ChunkProcessor::strideSamples() {
  // Consecutive chunks start chunk − overlap apart, so each pair of neighbours shares
  // overlapSamples of audio.
  return std::max<std::int64_t>(chunkSamples() - overlapSamples(), kFrame) / kFrame * kFrame;
}

ChunkProcessor::ChunkProcessor(std::vector<float> audioSamples)
    : ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(audioSamples))) {}

ChunkProcessor::ChunkProcessor(std::span<const float> audioSamples)
    : ChunkProcessor(std::make_shared<BorrowedSampleSource>(audioSamples)) {}

ChunkProcessor::ChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> sampleSource)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(sampleSource_->sampleCount()),
      logger_("ChunkProcessor") {}

ASRResult ChunkProcessor::process(AsrManager& manager,
                                  std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  std::stop_token stopToken) {
  const ModelDimensions sizes = manager.dimensions();
  // One state serves all windows and is reset before each one, so no window's decoding carries
  // over from the one before.
  TdtDecoderState decoderState =
      TdtDecoderState::make(sizes.decoderLayers, sizes.decoderHiddenSize);
  std::vector<std::vector<TimedToken>> windows;
  std::vector<std::int64_t> windowStartFrames;
  // One buffer of maxModelSamples is reused for every window; readWindow zeroes it first, so the
  // samples past length are zero padding.
  std::vector<float> window(static_cast<std::size_t>(ASRConstants::maxModelSamples));
  std::int64_t windowIndex = 0;
  for (std::int64_t start = 0; start < totalSamples_; start += strideSamples()) {
    checkCancellation(stopToken);
    const std::int64_t candidateEnd = start + chunkSamples();
    // The window that reaches the end of the audio is the last, and the loop breaks after it even
    // if start + stride would still fall inside the audio.
    const bool isLastChunk = candidateEnd >= totalSamples_;
    const std::int64_t end = std::min(candidateEnd, totalSamples_);
    decoderState.reset();
    // The first window starts at sample 0 with no context. Later windows read one frame before
    // start, which is never negative because the stride is at least one frame.
    const std::int64_t context = windowIndex == 0 ? 0 : kMelContextSamples;
    const std::int64_t length = end - (start - context);
    readWindow(window, start - context, length);
    ChunkTokens chunk = transcribeChunk(window, length, context, start, isLastChunk, manager,
                                        decoderState, stopToken);
    // The parallel arrays must agree in length, while missing or mismatched durations are replaced
    // by zeros instead.
    if (chunk.tokens.size() != chunk.timestamps.size() ||
        chunk.tokens.size() != chunk.confidences.size()) {
      throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    if (chunk.durations.size() != chunk.tokens.size())
      chunk.durations.assign(chunk.tokens.size(), 0);
    std::vector<TimedToken> tokens;
    tokens.reserve(chunk.tokens.size());
    for (std::size_t i = 0; i < chunk.tokens.size(); ++i) {
      tokens.push_back(
          {chunk.tokens[i], chunk.timestamps[i], chunk.confidences[i], chunk.durations[i]});
    }
    windows.push_back(std::move(tokens));
    // The window's start is stored in frames for the merge's test of which left tokens the right
    // window could hold.
    windowStartFrames.push_back(start / kFrame);
    ++windowIndex;
    if (isLastChunk) break;
    // Progress is the share of samples covered by the windows so far, clamped to [0, 1], and is
    // reported after each window except the last.
    if (progressHandler) {
      const double fraction = static_cast<double>(end) / static_cast<double>(totalSamples_);
      progressHandler(std::min(1.0, std::max(0.0, fraction)));
    }
  }

  std::vector<TimedToken> merged;
  if (!windows.empty()) {
    // Windows are folded in order: window i is merged into the result of windows 0 to i−1.
    merged = windows.front();
    for (std::size_t i = 1; i < windows.size(); ++i) {
      merged = mergeChunks(merged, windows[i], windowStartFrames[i]);
    }
  }
  if (merged.size() > 1) {
    // A stable sort by timestamp orders the merged list while keeping tokens with equal timestamps
    // in merge order.
    std::stable_sort(merged.begin(), merged.end(), [](const TimedToken& a, const TimedToken& b) {
      return a.timestamp < b.timestamp;
    });
  }
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

  std::vector<std::int64_t> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const auto& token : merged) {
    ids.push_back(token.token);
    timestamps.push_back(token.timestamp);
    confidences.push_back(token.confidence);
    durations.push_back(token.duration);
  }
  // The encoder length is passed as 0, and the duration comes from the full sample count.
  return manager.processTranscriptionResult(ids, timestamps, confidences, durations, 0,
                                            totalSamples_, processingTime);
}

void ChunkProcessor::readWindow(std::vector<float>& window, std::int64_t offset,
                                std::int64_t count) const {
  // Zero-filling before the copy keeps an earlier window's samples out of a shorter final window.
  std::fill(window.begin(), window.end(), 0.0f);
  sampleSource_->copySamples(window.data(), offset, count);
}

ChunkProcessor::ChunkTokens ChunkProcessor::transcribeChunk(
    const std::vector<float>& window, std::int64_t length, std::int64_t contextSamples,
    std::int64_t chunkStart, bool isLastChunk, AsrManager& manager, TdtDecoderState& decoderState,
    const std::stop_token& stopToken) {
  // A non-positive length yields no tokens, and the models do not run.
  if (length <= 0) return {};
  auto inference = manager.executeMLInferenceWithTimings(
      window, length, ASRConstants::calculateEncoderFrames(length - contextSamples), decoderState,
      contextSamples / kFrame, isLastChunk, chunkStart / kFrame, stopToken);
  // An empty hypothesis or zero encoder frames give an empty chunk.
  if (inference.hypothesis.isEmpty() || inference.encoderSequenceLength == 0) return {};
  auto& h = inference.hypothesis;
  return {std::move(h.ySequence), std::move(h.timestamps), std::move(h.tokenConfidences),
          std::move(h.tokenDurations)};
}

std::vector<TimedToken> ChunkProcessor::mergeChunks(const std::vector<TimedToken>& left,
                                                    const std::vector<TimedToken>& right,
                                                    std::int64_t rightWindowStartFrame) {
  // An empty side makes the merge return the other side unchanged.
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double overlapDuration = kOverlapSeconds;
  // The matching tolerance is half the 2 s overlap, so 1 s.
  const double tolerance = overlapDuration / 2;
  // The left list ends one frame after its last token's start.
  const double leftEndTime = startTime(left.back()) + kFrameDuration;
  const double rightStartTime = startTime(right.front());
  // A right list that starts at or after that end does not overlap, so the two lists are simply
  // joined.
  if (rightStartTime >= leftEndTime) {
    std::vector<TimedToken> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  std::vector<IndexedToken> overlapLeft, overlapRight;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double start = startTime(left[i]);
    // The left overlap takes tokens that end later than 2 s before the right list's first token.
    if (start + kFrameDuration > rightStartTime - overlapDuration) {
      overlapLeft.push_back({i, left[i], start, start + kFrameDuration});
    }
  }
  for (std::size_t i = 0; i < right.size(); ++i) {
    const double start = startTime(right[i]);
    // The right overlap takes tokens that start before 2 s after the left list's end.
    if (start < leftEndTime + overlapDuration) {
      overlapRight.push_back({i, right[i], start, start + kFrameDuration});
    }
  }
  // Fewer than two candidates on either side are too few to match on, so the midpoint cut decides
  // instead.
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
    return mergeByMidpoint(left, right, leftEndTime, rightStartTime);
  }

  const double rightWindowStart = static_cast<double>(rightWindowStartFrame) * kFrameDuration;
  // A contiguous run must cover at least half of the left overlap tokens the right window could
  // also hold, and at least one pair: 7 such tokens need a run of 3.
  const std::size_t requiredPairs =
      std::max<std::size_t>(holdableByRight(overlapLeft, rightWindowStart, tolerance) / 2, 1);
  const auto run = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
  if (run.size() >= requiredPairs)
    return mergeUsingMatches(run, overlapLeft, overlapRight, left, right);
  // Failing that, the best in-order pairing with gaps is used; when there is no pair at all, the
  // midpoint cut decides.
  const auto pairs = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
  if (pairs.empty()) return mergeByMidpoint(left, right, leftEndTime, rightStartTime);
  return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
}

}  // namespace korvane
