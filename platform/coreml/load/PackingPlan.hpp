#pragma once
// Which weights are packed into the column panels the products read (MatrixProduct.hpp),
// and at what depth: a float weight [N, K] that every op reading it takes packed at the
// same extents, that an op run in a prediction reads, and that is no output. A made weight
// (fill, uniform, sparse) is made packed where it is made; one from the file is copied
// packed into a block of the model's own (WeightCopies.hpp), one copy for each key (its
// bytes: offset and length; and its depth) however many weights name it, so the copies never
// take more than the blob area. A weight whose bytes are another's at another depth, or
// partly overlap another's, stays in the mapping, as does the other.
// Thread safety: a plan is a value; apply() changes the graph it is given.

#include "platform/coreml/file/ModelGraph.hpp"
#include "platform/coreml/load/LoadNotes.hpp"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace platform {

struct PackingPlan {
  static constexpr std::size_t kNoCopy = SIZE_MAX;

  // The plan of `graph` when the ops `atLoad` (by node) run at load; notes why weights from
  // the file that linear layers read are not packed.
  static PackingPlan choose(const ModelGraph& graph, const std::vector<bool>& atLoad,
                            LoadNotes& notes);

  // Packs, where they are, the made weights to be packed that were not made in panels (the
  // constants at `constants`, by constant index, once made and copied), and gives the ops
  // that read a packed weight the kernels that read it so. Returns the weights packed.
  // Throws platform::Error before a weight once a stop is requested on `stopToken`.
  std::size_t apply(ModelGraph& graph, const std::vector<const void*>& constants,
                    const std::stop_token& stopToken) const;

  // Leaves every weight from the file unpacked, with no copy.
  void unpackFileWeights(const ModelGraph& graph);
  // The weights from the file with a packed copy.
  std::size_t weightsCopied() const;

  std::vector<std::int64_t> depth;     // by constant: the depth K it is packed at, 0 when not
  std::vector<bool> readInPrediction;  // by value id: read by an op of a prediction or an output
  // By constant: where its packed copy is among the copies, or kNoCopy; one for each key.
  std::vector<std::size_t> copyAt;
  std::size_t copyBytes = 0;
};

}  // namespace platform
