/*
 * Pools multi-arrays in a map from shape and element type to a stack of arrays, all under one
 * mutex. getArray pops the key's most recently returned array or makes a new aligned one.
 * returnArray pushes an array back, zeroing float32 ones, unless its key already holds its share
 * of the budget. prewarm fills keys up front, replacing whatever they held.
 */
#include "engine/ASR/MLArrayCache.hpp"

#include "engine/ASR/ANEOptimizer.hpp"
#include "engine/ASR/ShapeText.hpp"
#include "engine/ASR/TDT/TdtDecoderState.hpp"
#include "platform/base/Error.hpp"

#include <algorithm>

namespace korvane {

MLArrayCache::MLArrayCache(std::int64_t maxCacheSize)
    : logger_("MLArrayCache"), maxCacheSize_(maxCacheSize) {}

std::shared_ptr<platform::MLMultiArray> MLArrayCache::getArray(
    const std::vector<std::int64_t>& shape, platform::MLMultiArrayDataType dataType) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  // A key that is present but has an empty list counts as a miss.
  if (it != cache_.end() && !it->second.empty()) {
    auto array = std::move(it->second.back());
    it->second.pop_back();
    return array;
  }
  return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::returnArray(std::shared_ptr<platform::MLMultiArray> array) {
  if (!array) return;
  std::lock_guard lock(mutex_);
  CacheKey key{array->shape(), array->dataType()};
  const auto existing = cache_.find(key);
  const std::size_t held = existing == cache_.end() ? 0 : existing->second.size();
  const std::int64_t keys = std::max<std::int64_t>(1, static_cast<std::int64_t>(cache_.size()));
  // The share divides the budget by the keys present. With a budget of 100 and 3 keys, a key keeps
  // at most 33 arrays. With more than 100 keys the share is 0, so even a new key keeps nothing.
  const std::int64_t limit = maxCacheSize_ / keys;
  if (static_cast<std::int64_t>(held) >= limit) return;
  if (array->dataType() == platform::MLMultiArrayDataType::float32) resetData(*array, 0);
  logger_.debug("Returned array to cache for shape: " + shapeList(array->shape()));
  cache_[std::move(key)].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<ShapeAndType>& shapes) {
  std::lock_guard lock(mutex_);
  logger_.info("Pre-warming cache with " + std::to_string(shapes.size()) + " shapes");
  const std::int64_t pairs = std::max<std::int64_t>(1, static_cast<std::int64_t>(shapes.size()));
  // With a budget of 100, 3 pairs get 5 arrays each and 30 pairs get 3 each.
  const std::int64_t perPair = std::min<std::int64_t>(5, maxCacheSize_ / pairs);
  for (const auto& [shape, dataType] : shapes) {
    std::vector<std::shared_ptr<platform::MLMultiArray>> made;
    try {
      for (std::int64_t i = 0; i < perPair; ++i) {
        made.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
      }
    } catch (const std::exception& e) {
      logger_.error("Failed to pre-warm shape " + shapeList(shape) + ": " + platform::describe(e));
      continue;
    }
    // A failed pair leaves its key untouched and drops the arrays made before the failure. A
    // successful pair replaces the key's list outright.
    cache_[CacheKey{shape, dataType}] = std::move(made);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  logger_.info("Cache cleared");
}

std::size_t MLArrayCache::cachedCount(const std::vector<std::int64_t>& shape,
                                      platform::MLMultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache* const instance = new MLArrayCache(100);
  return *instance;
}

}  // namespace korvane
