#pragma once
// The constants a model file describes rather than holds (uniform, fill, sparse), made into
// memory of the model's own, and where every constant's elements are: those from the file's
// blob area where it holds them. A float weight to be packed (PackingPlan.hpp) is made in
// the column panels the products read; a uniform one there at once, the others as stored
// (packed where they are by PackingPlan::apply).
// Thread safety: made on one thread (and the runtime's threads); immutable afterwards.

#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/file/ModelGraph.hpp"

#include <cstdint>
#include <stop_token>
#include <vector>

namespace platform {

struct CompactConstants {
  // Makes the constants of `graph`, a uniform float weight of depth `packedDepth[i]` (0: not
  // packed) in panels, and points the blob constants into `blobArea`. Throws
  // platform::Error before a constant once a stop is requested on `stopToken`.
  static CompactConstants make(const ModelGraph& graph,
                               const std::vector<std::int64_t>& packedDepth,
                               const std::uint8_t* blobArea, const std::stop_token& stopToken);

  HugePageBlock memory;
  std::vector<const void*> pointers;  // by constant index
};

}  // namespace platform
