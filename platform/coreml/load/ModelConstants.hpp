#pragma once
// What a model holds before its first prediction, and the load that makes it: where every
// constant predictions read is, the ops run at load having left their values as constants
// like any other. The load runs its steps in order (load()), each a function of the plans
// before it:
//  1. the packing plan (PackingPlan.hpp): which weights are packed into the column panels
//     the products read, the copies of the file's weights that packing makes, and their
//     keys;
//  2. the compact constants (CompactConstants.hpp), those packed made in panels;
//  3. the copy plan (CopyPlan.hpp): which weights from the file are copied (packed; as
//     stored, in the memory limit; by page), claimed from AvailableMemory at once, or none
//     and why. A load that only checks the file copies nothing;
//  4. the packed copies (WeightCopies.hpp), then the packing of the made weights and the
//     kernels that read packed weights;
//  5. the ops run at load (OpsRunAtLoad.hpp, chosen by the caller within its budget), whose
//     kept values become constants;
//  6. from a mapping the runtime made, the copies as stored, and the release of the file's
//     pages that no prediction reads (FilePages.hpp).
// Each step notes what the load's log says about its choices (notes()). The memory plan of a
// prediction is MemoryPlan's.
// Owns the compact constants, the copies and the values kept at load.
// Thread safety: loaded on one thread; once loaded, const access may be shared.

#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/file/ModelGraph.hpp"
#include "platform/coreml/load/LoadNotes.hpp"
#include "platform/coreml/load/OpsRunAtLoad.hpp"
#include "platform/coreml/load/WeightCopies.hpp"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {

class MappedFile;
class ProductPlans;

class ModelConstants {
 public:
  // What a load may do with the weights from the file.
  struct FileWeights {
    // Copy those that pack into memory of the model's own; a load that only checks the
    // file does not.
    bool copyPacked = true;
    // The mapping the runtime made of the file, whose pages it may hand back to the kernel
    // (releaseFilePages), and through whose file it reads the weights it copies and those
    // the ops run at load read, so that their pages never come into the process; null for
    // memory a caller handed in.
    const MappedFile* file = nullptr;
  };

  // Loads the constants of `graph`, whose blob area is [blobArea, blobArea + blobAreaLength),
  // running the ops `ops` at load (their products keep their plans in `products`): the
  // steps above, in order. The copies of weights predictions read as stored take at most
  // `asStoredBudget` bytes of the limit. Gives the ops that read packed weights the kernels
  // that read them so. Throws platform::Error (domain "com.apple.CoreML") before a weight or
  // an op once a stop is requested on `stopToken`, or when the file cannot be read.
  void load(ModelGraph& graph, OpsRunAtLoad ops, const FileWeights& fileWeights,
            std::uint64_t asStoredBudget, const std::uint8_t* blobArea, std::size_t blobAreaLength,
            ProductPlans& products, const std::stop_token& stopToken);

  // Whether `value` is a constant for the predictions (from the file, made, or made by an op
  // run at load), and where its elements are (null for a value made at load that no
  // prediction reads).
  bool holds(std::uint32_t value) const { return holds_[value]; }
  const void* value(std::uint32_t value) const { return values_[value]; }
  // Whether node `node` ran at load, and so does not run in a prediction.
  bool ranAtLoad(std::size_t node) const { return ranAtLoad_[node]; }
  std::size_t opsRunAtLoad() const noexcept { return opsRunAtLoad_; }
  // Bytes of the values the ops run at load left (counted in the limit).
  std::uint64_t keptBytes() const noexcept { return keptBytes_; }
  std::size_t weightsPacked() const noexcept { return weightsPacked_; }
  std::size_t packedBlobBytes() const noexcept { return copies_.packedBytes(); }
  // Bytes of the copies of weights predictions read as stored (counted in the limit).
  std::uint64_t inPlaceCopyBytes() const noexcept { return inPlaceCopyBytes_; }
  const std::vector<std::string>& notes() const noexcept { return notes_.all(); }

 private:
  HugePageBlock constantMemory_;
  WeightCopies copies_;
  OpsRunAtLoad::Values madeAtLoad_;
  std::vector<bool> holds_;          // by value id
  std::vector<const void*> values_;  // by value id
  std::vector<bool> ranAtLoad_;      // by node
  std::size_t opsRunAtLoad_ = 0;
  std::uint64_t keptBytes_ = 0;
  std::size_t weightsPacked_ = 0;
  std::uint64_t inPlaceCopyBytes_ = 0;
  LoadNotes notes_;
};

}  // namespace platform
