#pragma once
// The shape of one model set version: the store folder it lives in and the widths, layer
// count and blank id its four models use. Plain values, shared freely between threads.

#include "engine/Conformer/SetShape.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace forge {

// Geometry every set shares.
using korvane::conformer::kDurationBins;
using korvane::conformer::kModelFrames;
using korvane::conformer::kModelSamples;
using korvane::conformer::kSampleRate;
using korvane::conformer::kSamplesPerFrame;
inline constexpr double kFrameSeconds = 0.08;
// The decoder's width in every layout.
inline constexpr std::int64_t kDecoderHiddenSize = 640;

struct Layout {
  std::string name;          // "v2", "v3" or "fused"
  std::string folderName;    // the repository's folder in the model store
  std::string repositoryId;  // "<owner>/<name>" on the model hub
  std::int64_t encoderHiddenSize = 1024;
  std::int64_t decoderLayers = 2;
  std::int32_t blankId = 1024;  // also the vocabulary size: ids 0 ... blankId - 1
  bool fusedEncoder = false;    // the preprocessor also encodes; no "Encoder.mlmodelc"

  static Layout v2();
  static Layout v3();
  static Layout fused();
  // "v2", "v3" or "fused"; throws platform::Error for any other name.
  static Layout named(std::string_view name);

  friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace forge
