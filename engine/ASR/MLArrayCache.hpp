#pragma once
// A pool of multi-arrays kept for reuse by shape and element type, so that the large
// audio input of every model pass (one row of 240,000 float32 samples) is not allocated
// again for each dictation. A miss makes a fresh aligned array. Float32 arrays are zeroed
// when they come back. The pool owns the arrays it keeps; an array handed out belongs to
// the caller until it is given back.
// Thread safety: every operation runs under the pool's lock, one at a time; a pre-warm
// runs whole, with no other operation in between.

#include "engine/Shared/AppLogger.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<std::int64_t> shape;
    platform::MLMultiArrayDataType dataType = platform::MLMultiArrayDataType::float32;

    friend bool operator==(const CacheKey&, const CacheKey&) = default;
    friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
  };
  using ShapeAndType = std::pair<std::vector<std::int64_t>, platform::MLMultiArrayDataType>;

  explicit MLArrayCache(std::int64_t maxCacheSize = 100);
  MLArrayCache(const MLArrayCache&) = delete;
  MLArrayCache& operator=(const MLArrayCache&) = delete;

  // The most recently returned array of the key, else a new aligned array (contents
  // undefined). Throws the aligned array maker's error when a new one cannot be made.
  std::shared_ptr<platform::MLMultiArray> getArray(const std::vector<std::int64_t>& shape,
                                                   platform::MLMultiArrayDataType dataType);

  // Keeps the array when its key holds fewer than maxCacheSize / (number of keys) arrays;
  // otherwise drops it. The caller must not use the array afterwards. Never fails.
  void returnArray(std::shared_ptr<platform::MLMultiArray> array);

  // Makes min(5, maxCacheSize / pairs) arrays per pair and stores them as the key's list.
  // A pair that cannot be made is logged and skipped. Never fails.
  void prewarm(const std::vector<ShapeAndType>& shapes);

  // Forgets every key and array.
  void clear();

  // Arrays held for the key, and keys in the pool (empty lists count).
  std::size_t cachedCount(const std::vector<std::int64_t>& shape,
                          platform::MLMultiArrayDataType dataType) const;
  std::size_t keyCount() const;

 private:
  AppLogger logger_;
  const std::int64_t maxCacheSize_;
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<std::shared_ptr<platform::MLMultiArray>>>
      cache_;  // guarded by mutex_
};

// The process's one pool (budget 100); created on first use, never destroyed.
MLArrayCache& sharedMLArrayCache();

}  // namespace korvane
