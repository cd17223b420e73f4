/*
 * Tests TdtDecoderState and TdtHypothesis. make(layers) gives zeroed float32 hidden and cell
 * arrays of [layers, 1, 640], with the optional last token, cached predictor output and time jump
 * all empty. reset, finalizeLastChunk and update each change a different set of fields. The arrays
 * are held by shared pointer, so copies of a state share them, while the optional fields belong to
 * each copy. resetData writes only the logical elements of a strided array.
 */
#include "engine/ASR/TDT/TdtDecoderState.hpp"

#include "engine/ASR/ANEOptimizer.hpp"
#include "engine/ASR/TDT/TdtHypothesis.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Reads logical elements through value(i), so padding between strided elements is never compared.
bool allEqual(const MLMultiArray& array, double value) {
  for (std::int64_t i = 0; i < array.count(); ++i) {
    if (array.value(i) != value) return false;
  }
  return true;
}

TEST(TdtDecoderState, StartsZeroedWithNothingCarried) {
  for (std::int64_t layers : {1, 2}) {
    SCOPED_TRACE(layers);
    auto state = TdtDecoderState::make(layers);
    for (const auto& array : {state.hiddenState, state.cellState}) {
      EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{layers, 1, 640}));
      EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
      EXPECT_TRUE(allEqual(*array, 0));
    }
    // A fresh state carries nothing from an earlier chunk.
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
  }
}

// A state that carries a last token 42, a time jump 3 and a cached output.
TdtDecoderState carrying() {
  auto state = TdtDecoderState::make();
  state.lastToken = 42;
  state.timeJump = 3;
  state.predictorOutput = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  return state;
}

// The copy holds the same array objects as the original. Resetting the copy zeroes the original's
// arrays too, but the original's last token, jump and cached output stay.
TEST(TdtDecoderState, ResetZeroesSharedArraysButClearsOnlyItsOwnFields) {
  auto original = carrying();
  // Nonzero fills make the later zeroing visible.
  resetData(*original.hiddenState, 1.5);
  resetData(*original.cellState, 2.5);

  auto copy = original;
  copy.reset();

  EXPECT_TRUE(allEqual(*original.hiddenState, 0));
  EXPECT_TRUE(allEqual(*original.cellState, 0));
  EXPECT_EQ(original.lastToken, 42);
  EXPECT_EQ(original.timeJump, 3);
  EXPECT_TRUE(original.predictorOutput);
  EXPECT_FALSE(copy.lastToken);
  EXPECT_FALSE(copy.timeJump);
  EXPECT_FALSE(copy.predictorOutput);
}

// The last token survives so that it can still be consulted, while the jump and the cached output
// are dropped.
TEST(TdtDecoderState, FinalizeKeepsTheLastTokenOnly) {
  auto state = carrying();
  state.finalizeLastChunk();
  EXPECT_EQ(state.lastToken, 42);
  EXPECT_FALSE(state.timeJump);
  EXPECT_FALSE(state.predictorOutput);
}

// h_out is a multi-array and replaces the hidden state by pointer. c_out is an int64 feature, not
// an array, so the old cell state is kept.
TEST(TdtDecoderState, UpdateAdoptsTheOutputsThatAreThere) {
  auto state = TdtDecoderState::make();
  const auto oldCell = state.cellState;
  auto newHidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
  platform::MLDictionaryFeatureProvider output(
      {{"h_out", platform::MLFeatureValue::withMultiArray(newHidden)},
       {"c_out", platform::MLFeatureValue::withInt64(3)}});
  state.update(output);
  EXPECT_EQ(state.hiddenState, newHidden);
  EXPECT_EQ(state.cellState, oldCell);
}

TEST(TdtDecoderState, ResetDataLeavesRowPaddingAlone) {
  auto array = ANEOptimizer::createANEAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32);
  // Alignment pads the last axis to 16 floats: 640 × 16 = 10240 floats for 640 logical values.
  ASSERT_EQ(array->strides(), (std::vector<std::int64_t>{10240, 16, 1}));
  float* block = array->data<float>();
  std::fill(block, block + 10240, 7.0f);
  // Only the 640 logical elements, at every 16th float, are zeroed; the seven padding sevens
  // around each stay.
  resetData(*array, 0);
  for (std::int64_t i = 0; i < 10240; ++i) {
    ASSERT_EQ(block[i], i % 16 == 0 ? 0.0f : 7.0f) << "element " << i;
  }
}

// The hypothesis shares the given state's arrays, starts with score 0 and has no token.
TEST(TdtHypothesis, StartsEmptyWithTheGivenState) {
  auto state = TdtDecoderState::make();
  TdtHypothesis hypothesis(state);
  EXPECT_TRUE(hypothesis.isEmpty());
  EXPECT_EQ(hypothesis.score, 0);
  EXPECT_FALSE(hypothesis.lastToken);
  ASSERT_TRUE(hypothesis.decState);
  EXPECT_EQ(hypothesis.decState->hiddenState, state.hiddenState);
}

}  // namespace
}  // namespace korvane
