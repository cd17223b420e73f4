#pragma once
// A read view over the encoder output of one window, float32 of shape [1, D, T] or
// [1, T, D] with any strides (D the set's encoder width), from which one frame (D values)
// at a time is copied into a strided destination. The view keeps the array alive and never
// copies it.
// Thread safety: a view is immutable; copies into distinct destinations may run at once.

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>

namespace korvane {

class EncoderFrameView {
 public:
  // Throws ASRError::processingFailed for a rank other than 3, a batch other than 1, no
  // axis of size expectedHiddenSize (axis 1 wins when both match), no frames
  // (min(validLength, time extent) <= 0) or an element type other than float32.
  EncoderFrameView(std::shared_ptr<platform::MLMultiArray> encoderOutput, std::int64_t validLength,
                   std::int64_t expectedHiddenSize);

  // Copies frame `index` (0 <= index < count()) to destination[i * destinationStride] for
  // i < hiddenSize(). Throws ASRError::processingFailed for an index out of range or a
  // size or stride that does not fit the BLAS routine.
  void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

  std::int64_t hiddenSize() const noexcept { return hiddenSize_; }
  // Frames that may be read.
  std::int64_t count() const noexcept { return count_; }
  std::int64_t timeAxis() const noexcept { return timeAxis_; }
  std::int64_t hiddenAxis() const noexcept { return hiddenAxis_; }
  std::int64_t timeStride() const noexcept { return timeStride_; }
  std::int64_t hiddenStride() const noexcept { return hiddenStride_; }

 private:
  std::int64_t hiddenSize_;
  std::int64_t count_ = 0;
  std::shared_ptr<platform::MLMultiArray> array_;
  std::int64_t timeAxis_ = 2;
  std::int64_t hiddenAxis_ = 1;
  std::int64_t timeStride_ = 0;
  std::int64_t hiddenStride_ = 0;
  std::int64_t timeBaseOffset_ = 0;
  const float* basePointer_ = nullptr;
};

}  // namespace korvane
