/*
 * Makes aligned multi-arrays, turning any allocation failure into one platform::Error with code -1
 * under the "ANEOptimizer" domain, and reads both ends of an array before it is used.
 */
#include "engine/ASR/ANEOptimizer.hpp"

#include "engine/Shared/ANEMemoryUtils.hpp"
#include "platform/base/Error.hpp"

namespace korvane::ANEOptimizer {
namespace {

constexpr const char* kDomain = "ANEOptimizer";

}  // namespace

std::shared_ptr<platform::MLMultiArray> createANEAlignedArray(
    const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType) {
  // The contents are left uncleared, so the caller must write every element it later reads.
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, /*zeroClear=*/false);
  } catch (const ANEMemoryError& e) {
    if (e.errorCase() == ANEMemoryError::allocationFailed) {
      throw platform::Error(kDomain, -1, "Failed to allocate ANE-aligned memory");
    }
    throw platform::Error(kDomain, -1, "ANE memory allocation error: " + platform::describe(e));
  } catch (const std::exception& e) {
    throw platform::Error(kDomain, -1, "ANE memory allocation error: " + platform::describe(e));
  }
}

void prefetchToNeuralEngine(const platform::MLMultiArray& array) {
  // An empty array has no element to read.
  if (array.count() == 0) return;
  // Volatile keeps these reads from being discarded, since their values are never used.
  volatile double first = array.value(0);
  volatile double last = array.value(array.count() - 1);
  (void)first;
  (void)last;
}

}  // namespace korvane::ANEOptimizer
