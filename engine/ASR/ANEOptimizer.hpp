#pragma once
// Makes multi-arrays in the aligned layout the models' inputs and the decoder state use
// (a 64-byte aligned block, innermost rows padded to 16 elements), with one error form,
// and touches an array's memory before a joint run. Stateless; safe from any thread.

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace korvane::ANEOptimizer {

// A new aligned array whose contents are undefined: the caller writes every element it
// reads. Throws platform::Error with domain "ANEOptimizer", code -1 and the description
// "Failed to allocate ANE-aligned memory" when the block cannot be had, or
// "ANE memory allocation error: " and the cause for any other failure.
std::shared_ptr<platform::MLMultiArray> createANEAlignedArray(
    const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType);

// Reads the first and the last element of a non-empty array and discards them.
void prefetchToNeuralEngine(const platform::MLMultiArray& array);

}  // namespace korvane::ANEOptimizer
