#pragma once
// Timing record of one recognition, split by stage. The recognizer never fills one in:
// results carry it as an absent optional. A plain value.

#include <optional>

namespace korvane {

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;     // seconds
  double encoderTime = 0;          // seconds
  double decoderTime = 0;          // seconds
  double totalProcessingTime = 0;  // seconds
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;
};

}  // namespace korvane
