#pragma once
// Transcribes a recording longer than one model pass (15 seconds) in overlapping windows:
// windows of 238,080 samples that start 206,080 samples apart, each after the first with
// one encoder frame (1,280 samples) of left context, run one by one through the
// recognizer's model pass with a decoder state of the processor's own; the token lists of
// neighbouring windows are merged at their overlap, by the tokens both windows agree on
// or, where they agree on too little, at the middle of the overlap.
// A processor serves one recognition; it owns its decoder state and reads the recording
// through its sample source, one window at a time into one reused window buffer: the
// recording itself is never copied whole.
// Thread safety: none; one process() call at a time.

#include "engine/ASR/AsrTypes.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "engine/Shared/StreamingAudioSampleSource.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace korvane {

class AsrManager;
struct TdtDecoderState;

class ChunkProcessor {
 public:
  // One decoded token: id, global encoder frame, probability, frames advanced after it.
  struct TimedToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    std::int64_t duration = 0;

    friend bool operator==(const TimedToken&, const TimedToken&) = default;
  };
  using ProgressHandler = std::function<void(double fraction)>;

  explicit ChunkProcessor(std::vector<float> audioSamples);
  // Reads the caller's samples in place; they must outlive the processor.
  explicit ChunkProcessor(std::span<const float> audioSamples);
  explicit ChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> sampleSource);

  // Runs every window through `manager` (not owned; must outlive the call) and builds one
  // result whose duration is the whole recording's. After each window but the last,
  // `progressHandler` gets the fraction of samples read so far. Throws what a window
  // throws, ASRError::processingFailed for misaligned token lists, and CancellationError
  // (checked before every window).
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

  // Merges the tokens so far (left) with the next window's (right), whose own audio
  // starts at global encoder frame `rightWindowStartFrame`.
  static std::vector<TimedToken> mergeChunks(const std::vector<TimedToken>& left,
                                             const std::vector<TimedToken>& right,
                                             std::int64_t rightWindowStartFrame);

  std::int64_t totalSamples() const noexcept { return totalSamples_; }
  static std::int64_t chunkSamples();
  static std::int64_t overlapSamples();
  static std::int64_t strideSamples();

 private:
  struct ChunkTokens {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
  };

  // Fills `window` (one model pass long) with `count` samples from `offset`, zeros after.
  void readWindow(std::vector<float>& window, std::int64_t offset, std::int64_t count) const;
  ChunkTokens transcribeChunk(const std::vector<float>& window, std::int64_t length,
                              std::int64_t contextSamples, std::int64_t chunkStart,
                              bool isLastChunk, AsrManager& manager, TdtDecoderState& decoderState,
                              const std::stop_token& stopToken);

  std::shared_ptr<const StreamingAudioSampleSource> sampleSource_;
  std::int64_t totalSamples_;
  AppLogger logger_;
};

}  // namespace korvane
