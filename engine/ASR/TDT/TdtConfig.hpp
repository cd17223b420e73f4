#pragma once
// Settings of the greedy token-and-duration decoder: how many tokens one encoder frame
// and one window may yield, how duration bins map to frame advances, and the blank id.
// A plain value; the shared default is built once and may be read from any thread.

#include <cstdint>
#include <vector>

namespace korvane {

struct TdtConfig {
  bool includeTokenDuration = true;  // carried, not read by the decoder
  // Most tokens in a row at one encoder frame before the decoder moves on.
  std::int64_t maxSymbolsPerStep = 10;
  // Joint duration bin (index) to encoder frames to advance.
  std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
  std::int64_t blankId = 8192;             // the v3 set's; the recognizer decodes with its set's
  std::int64_t boundarySearchFrames = 20;  // carried, not read by the decoder
  // Most tokens the main loop of one decoding call emits.
  std::int64_t maxTokensPerChunk = 150;
  std::int64_t consecutiveBlankLimit = 5;

  // The shared default value (a copy on every call).
  static TdtConfig defaults();

  friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

inline TdtConfig TdtConfig::defaults() {
  static const TdtConfig value{};
  return value;
}

}  // namespace korvane
