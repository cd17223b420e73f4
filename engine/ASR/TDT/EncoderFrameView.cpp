/*
 * The constructor validates the encoder array and picks the hidden and time axes by matching
 * expectedHiddenSize. It records both strides and the float pointer. copyFrame then locates one
 * frame by the time stride and copies its D values, using a plain copy for unit strides and
 * cblas_scopy otherwise.
 */
#include "engine/ASR/TDT/EncoderFrameView.hpp"

#include "engine/ASR/AsrTypes.hpp"
#include "engine/ASR/ShapeText.hpp"
#include "engine/ASR/TDT/BlasIndex.hpp"

#include <cblas.h>

#include <algorithm>
#include <string>

namespace korvane {

EncoderFrameView::EncoderFrameView(std::shared_ptr<platform::MLMultiArray> encoderOutput,
                                   std::int64_t validLength, std::int64_t expectedHiddenSize)
    : hiddenSize_(expectedHiddenSize), array_(std::move(encoderOutput)) {
  const auto& shape = array_->shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid encoder output shape: " + shapeList(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  }
  // For example, a shape of [1, 1024, 188] with an expected size of 1024 gives hidden axis 1 and
  // time axis 2. A shape of [1, 188, 1024] gives the reverse.
  if (expectedHiddenSize == shape[1]) {
    hiddenAxis_ = 1;
    timeAxis_ = 2;
  } else if (expectedHiddenSize == shape[2]) {
    hiddenAxis_ = 2;
    timeAxis_ = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeList(shape) +
                                     ", expected " + std::to_string(expectedHiddenSize));
  }
  const auto& strides = array_->strides();
  hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
  timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
  const std::int64_t timeExtent = shape[static_cast<std::size_t>(timeAxis_)];
  // validLength is clamped to the array, so 200 valid frames over a time extent of 188 gives 188
  // readable frames.
  count_ = std::min(validLength, timeExtent);
  if (count_ <= 0) throw ASRError::processingFailed("Encoder output has no frames");
  // The type is checked before data<float>() takes the pointer, so a float16 output is refused
  // rather than misread.
  if (array_->dataType() != platform::MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(platform::describe(array_->dataType())));
  }
  basePointer_ = array_->data<float>();
  timeBaseOffset_ = timeStride_ < 0 ? (timeExtent - 1) * timeStride_ : 0;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination,
                                 std::int64_t destinationStride) const {
  if (index < 0 || index >= count_) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  // For a non-negative time stride, frame i starts i * timeStride elements past the base. In a
  // contiguous [1, D, T] array, frame 5 starts 5 elements in and its values lie T apart.
  const float* source = basePointer_ + index * timeStride_ + timeBaseOffset_;
  if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  const std::int32_t n = makeBlasIndex(hiddenSize_, "Hidden size");
  const std::int32_t sourceStride = makeBlasIndex(hiddenStride_, "Hidden stride");
  const std::int32_t destStride = makeBlasIndex(destinationStride, "Destination stride");
  // Unit strides on both sides allow a plain contiguous copy. Any other stride pair goes through
  // the strided BLAS copy.
  if (sourceStride == 1 && destStride == 1) {
    std::copy(source, source + n, destination);
  } else {
    cblas_scopy(n, source, sourceStride, destination, destStride);
  }
}

}  // namespace korvane
