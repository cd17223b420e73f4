/*
 * resetData fills every logical element of an array of any rank through fillRows. fillRows walks
 * the index tuples of the leading axes like an odometer and fills each last-axis row through the
 * strides, so padding between rows is never written. TdtDecoderState allocates zeroed aligned
 * arrays, adopts the decoder's outputs, and clears its optional fields at a reset or at the last
 * chunk.
 */
#include "engine/ASR/TDT/TdtDecoderState.hpp"

#include "engine/ASR/ANEOptimizer.hpp"
#include "platform/base/Error.hpp"

#include <algorithm>
#include <vector>

namespace korvane {
namespace {

template <typename T>
void fillRows(platform::MLMultiArray& array, T value) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  // An empty array or a rank-0 shape leaves memory untouched.
  if (array.count() == 0 || shape.empty()) return;
  const std::size_t rank = shape.size();
  const std::int64_t rowLength = shape[rank - 1];
  const std::int64_t rowStride = strides[rank - 1];
  T* base = array.data<T>();
  std::vector<std::int64_t> index(rank, 0);
  for (;;) {
    std::int64_t offset = 0;
    for (std::size_t axis = 0; axis + 1 < rank; ++axis) offset += index[axis] * strides[axis];
    T* row = base + offset;
    if (rowStride == 1) {
      std::fill(row, row + rowLength, value);
    } else {
      // For a non-unit last-axis stride, each element is addressed separately.
      for (std::int64_t i = 0; i < rowLength; ++i) row[i * rowStride] = value;
    }
    // This is an odometer step. For shape [2, 1, 640], it fills row (0,0). Axis 1 then overflows
    // and resets, axis 0 advances to 1, and row (1,0) is filled. Next, axis 0 reaches 2, resets,
    // and the walk returns after two rows. At rank 1, it returns after the single row.
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < shape[axis]) break;
      index[axis] = 0;
    }
  }
}

}  // namespace

void resetData(platform::MLMultiArray& array, double value) {
  using platform::MLMultiArrayDataType;
  switch (array.dataType()) {
    case MLMultiArrayDataType::float32:
      fillRows<float>(array, static_cast<float>(value));
      break;
    case MLMultiArrayDataType::int32:
      fillRows<std::int32_t>(array, static_cast<std::int32_t>(value));
      break;
    case MLMultiArrayDataType::float64:
      fillRows<double>(array, value);
      break;
    case MLMultiArrayDataType::float16:
      // float16 elements are written as 16-bit patterns produced by floatToHalf.
      fillRows<std::uint16_t>(array, platform::floatToHalf(static_cast<float>(value)));
      break;
  }
}

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers, std::int64_t decoderHiddenSize) {
  const std::vector<std::int64_t> shape{decoderLayers, 1, decoderHiddenSize};
  // Both arrays share one shape; the defaults give [2, 1, 640].
  hiddenState = ANEOptimizer::createANEAlignedArray(shape, platform::MLMultiArrayDataType::float32);
  cellState = ANEOptimizer::createANEAlignedArray(shape, platform::MLMultiArrayDataType::float32);
  // The arrays are zeroed explicitly rather than relying on what the allocator left in them.
  resetData(*hiddenState, 0);
  resetData(*cellState, 0);
}

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers, std::int64_t decoderHiddenSize) {
  try {
    return TdtDecoderState(decoderLayers, decoderHiddenSize);
  } catch (const std::exception& e) {
    // Any std::exception from allocation or zeroing is rewrapped with domain
    // "Korvane.TdtDecoderState" and code 1.
    throw platform::Error("Korvane.TdtDecoderState", 1,
                          "Failed to allocate decoder state: " + platform::describe(e));
  }
}

void TdtDecoderState::update(const platform::MLFeatureProvider& output) {
  if (auto value = output.featureValue("h_out"); value && value->multiArrayValue()) {
    // Only this state's pointer is rebound, so copies made earlier still hold the previous arrays.
    hiddenState = value->multiArrayValue();
  }
  if (auto value = output.featureValue("c_out"); value && value->multiArrayValue()) {
    cellState = value->multiArrayValue();
  }
}

void TdtDecoderState::reset() {
  // Zeroing happens in place, so every copy sharing these arrays sees the reset.
  resetData(*hiddenState, 0);
  resetData(*cellState, 0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::finalizeLastChunk() {
  predictorOutput.reset();
  timeJump.reset();
}

}  // namespace korvane
