/*
 * Runs the load's steps in a fixed order, each using what the one before made. The packing plan
 * feeds the compact constants and then the copy plan. Those pointers feed the packed copies, the
 * packing and the ops run at load. The file's copies as stored and the release of its pages come
 * only after those ops have read the file. Last, it fills one table by value id of where every
 * constant and kept value lies, so later code reads both kinds alike.
 */
#include "platform/coreml/load/ModelConstants.hpp"

#include "platform/coreml/load/CompactConstants.hpp"
#include "platform/coreml/load/CopyPlan.hpp"
#include "platform/coreml/load/FilePages.hpp"
#include "platform/coreml/load/LoadSteps.hpp"
#include "platform/coreml/load/PackingPlan.hpp"

#include <algorithm>
#include <utility>

namespace platform {

void ModelConstants::load(ModelGraph& graph, OpsRunAtLoad ops, const FileWeights& fileWeights,
                          std::uint64_t asStoredBudget, const std::uint8_t* blobArea,
                          std::size_t blobAreaLength, ProductPlans& products,
                          const std::stop_token& stopToken) {
  auto packing = PackingPlan::choose(graph, ops.atLoad, notes_);
  auto made = CompactConstants::make(graph, packing.depth, blobArea, stopToken);
  constantMemory_ = std::move(made.memory);
  std::vector<const void*> constants = std::move(made.pointers);
  auto plan = CopyPlan::choose(std::move(packing), graph, fileWeights.copyPacked, fileWeights.file,
                               asStoredBudget, constants, blobArea, blobAreaLength, notes_);
  copies_.makePacked(plan, graph, constants, fileWeights.file, stopToken, notes_);
  weightsPacked_ = plan.packing.apply(graph, constants, stopToken);
  // Caller's memory: no other copy follows.
  if (!fileWeights.file) plan.claim = AvailableMemory::Claim();
  madeAtLoad_ = ops.run(graph, constants, fileWeights.file, products, stopToken);
  // Checked once more after the ops, so a stop requested during them ends the load before any copy
  // as stored is made and before any page is released.
  failWhenLoadStopped(stopToken);
  if (fileWeights.file) {
    if (fileWeights.copyPacked)
      copies_.makeAsStored(plan, graph, constants, *fileWeights.file, notes_);
    releaseFilePages(*fileWeights.file, blobArea, blobAreaLength,
                     plan.pagesReadInPlace(graph, constants), plan.copying, notes_);
  }
  plan.claim = AvailableMemory::Claim();
  inPlaceCopyBytes_ = plan.asStoredBytes;

  // From here on, the values the ops run at load made are constants like the others.
  const std::size_t valueCount = graph.valueCount();
  holds_.assign(valueCount, false);
  values_.assign(valueCount, nullptr);
  // A value made by an op at load takes that op's pointer; any other value with a constant origin
  // takes the compact constant at its origin index. Inputs and op outputs of predictions stay
  // false and null.
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (ops.madeAtLoad[v]) {
      holds_[v] = true;
      values_[v] = madeAtLoad_.pointers[v];
    } else if (graph.origin(v) == ModelGraph::Origin::constant) {
      holds_[v] = true;
      values_[v] = constants[graph.originIndex(v)];
    }
  }
  ranAtLoad_ = std::move(ops.atLoad);
  // The count of true entries: the number of nodes that ran at load.
  opsRunAtLoad_ = static_cast<std::size_t>(std::count(ranAtLoad_.begin(), ranAtLoad_.end(), true));
  keptBytes_ = ops.keptBytes;
}

}  // namespace platform
