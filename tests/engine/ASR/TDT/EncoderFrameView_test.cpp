/*
 * Tests EncoderFrameView, which wraps a rank-3 encoder output laid out as [1, H, T] or [1, T, H].
 * It finds the hidden axis by matching the expected width and limits the valid frame count to the
 * time extent. It refuses malformed outputs with prefixed ASR error messages, and it copies one
 * frame into a strided float destination. A last test checks makeBlasIndex, which narrows an int64
 * to the 32-bit range or fails with a message that names the quantity.
 */
#include "engine/ASR/TDT/EncoderFrameView.hpp"

#include "engine/ASR/AsrTypes.hpp"
#include "engine/ASR/TDT/BlasIndex.hpp"
#include "tests/engine/ASR/ScriptedModels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

using scripted::failureOf;

// When both non-batch axes equal the width, axis 1 is taken. The count is the smaller of the valid
// length and the time extent, so 200 against 188 frames gives 188.
TEST(EncoderFrameView, FindsTheHiddenAxisAndCountsValidFrames) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::int64_t validLength;
    std::int64_t hiddenAxis;
    std::int64_t count;
  };
  const Case cases[] = {
      {"feature major", {1, 1024, 188}, 188, 1, 188},
      {"time major", {1, 188, 1024}, 188, 2, 188},
      {"both axes of the width: axis 1 wins", {1, 1024, 1024}, 5, 1, 5},
      {"valid length beyond the time extent", {1, 1024, 188}, 200, 1, 188},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderFrameView view(MLMultiArray::make(c.shape, MLMultiArrayDataType::float32), c.validLength,
                          1024);
    EXPECT_EQ(view.hiddenAxis(), c.hiddenAxis);
    // Axis 0 is the batch, so the hidden and time axes are 1 and 2 and always sum to 3.
    EXPECT_EQ(view.timeAxis(), 3 - c.hiddenAxis);
    EXPECT_EQ(view.count(), c.count);
    EXPECT_EQ(view.hiddenSize(), 1024);
  }
}

// Each case breaks one rule: rank 2, batch 2, hidden 512 instead of 1024, zero valid frames, and
// float16 data.
TEST(EncoderFrameView, RefusesMalformedOutputsWithTheirMessages) {
  struct Case {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::int64_t validLength;
    std::string message;
  };
  const Case cases[] = {
      {{1024, 188},
       MLMultiArrayDataType::float32,
       188,
       "Invalid encoder output shape: [1024, 188]"},
      {{2, 1024, 188}, MLMultiArrayDataType::float32, 188, "Unsupported batch dimension: 2"},
      {{1, 512, 188},
       MLMultiArrayDataType::float32,
       188,
       "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
      {{1, 1024, 188}, MLMultiArrayDataType::float32, 0, "Encoder output has no frames"},
      {{1, 1024, 188},
       MLMultiArrayDataType::float16,
       188,
       "Unsupported encoder output type: Float16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto array = MLMultiArray::make(c.shape, c.type);
    // The constructor itself throws, so the temporary view never has to be used.
    EXPECT_EQ(failureOf([&] { EncoderFrameView(array, c.validLength, 1024); }),
              "ASR processing failed: " + c.message);
  }
}

// Each element holds 100 × t + h, so frame 2 reads 200..207 whichever layout stores it.
TEST(EncoderFrameView, CopiesOneFrameIntoAStridedDestinationLeavingTheGaps) {
  for (bool timeMajor : {false, true}) {
    SCOPED_TRACE(timeMajor ? "[1, T, H]" : "[1, H, T]");
    const std::int64_t hidden = 8, frames = 3;
    auto array = timeMajor ? MLMultiArray::make({1, frames, hidden}, MLMultiArrayDataType::float32)
                           : MLMultiArray::make({1, hidden, frames}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < frames; ++t) {
      for (std::int64_t h = 0; h < hidden; ++h) {
        // For t = 2 and h = 3, the time-major index is 2 × 8 + 3 = 19 and the feature-major index
        // is 3 × 3 + 2 = 11.
        const std::int64_t linear = timeMajor ? t * hidden + h : h * frames + t;
        array->setValue(linear, 100.0 * t + h);
      }
    }
    EncoderFrameView view(array, frames, hidden);
    // Sixteen floats per hidden element, all preset to -1, make any write into a gap visible.
    std::vector<float> destination(hidden * 16, -1.0f);
    view.copyFrame(2, destination.data(), 16);
    for (std::int64_t i = 0; i < hidden * 16; ++i) {
      // Only every 16th float may change: float 16 × k receives hidden element k of frame 2, which
      // is 200 + k.
      EXPECT_EQ(destination[i], i % 16 == 0 ? 200.0f + i / 16 : -1.0f) << "element " << i;
    }
    // An index equal to the frame count is already past the last frame.
    EXPECT_EQ(failureOf([&] { view.copyFrame(frames, destination.data(), 16); }),
              "ASR processing failed: Encoder frame index out of range: 3");
  }
}

// Negative values pass unchanged, and 2^31 − 1 is the largest that fits; one more fails, with the
// label in the message.
TEST(BlasIndex, NarrowsWhatFitsAndNamesWhatDoesNot) {
  EXPECT_EQ(makeBlasIndex(-5, "Hidden size"), -5);
  EXPECT_EQ(makeBlasIndex(2147483647, "Hidden size"), 2147483647);
  EXPECT_EQ(failureOf([] { makeBlasIndex(2147483648LL, "Hidden size"); }),
            "ASR processing failed: Hidden size exceeds supported range");
}

}  // namespace
}  // namespace korvane
