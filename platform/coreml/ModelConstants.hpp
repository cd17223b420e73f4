#pragma once
// What a model holds before its first prediction, and how it comes to hold it: the load-time
// work of the interpreter. It decides
//  - which ops run once at load rather than in each prediction: those of a kind that cannot
//    fail on its data whose inputs are all constants or values of such ops, in order, as long
//    as running them fits the budget it is given; and which of their values it keeps (those
//    that later ops or the outputs read);
//  - which weights are packed into the column panels the products read (MatrixProduct.hpp):
//    a float weight [N, K] that every op reading it takes packed at the same extents, that an
//    op run in a prediction reads, and that is no output. A made weight (fill, uniform,
//    sparse) is made packed where it is made; one from the file is copied packed into a block
//    of the model's own, one copy for each range of the blob area however many weights name
//    it, so the copies never take more than the blob area (they are counted apart from the
//    memory limit). A weight whose range overlaps another's without being the same stays in
//    the mapping. So do all the file's weights, read in place, for a load that only checks
//    the file, when the copies would leave less than AvailableMemory::kMargin of the memory
//    the machine has available, or when there is no memory for them;
//  - which pages of a mapping the runtime made leave the process once the load is done: the
//    whole pages of the blob area that only weights no prediction reads from it cover;
//  - what the load's log says about those choices (loadNotes).
// It makes the compact constants, the packed copies and the values kept at load, and runs
// the ops chosen for the load. The memory plan of a prediction is MemoryPlan's.
// Thread safety: made on one thread; once made, const access may be shared.

#include "platform/coreml/HugePageBlock.hpp"
#include "platform/coreml/ModelGraph.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class ProductPlans;

class ModelConstants {
 public:
  // What a load may do with the weights from the file.
  struct FileWeights {
    // Copy those that pack into memory of the model's own; a load that only checks the
    // file does not.
    bool copyPacked = true;
    // The file is a mapping the runtime made, whose pages it may hand back to the kernel
    // (releaseFilePages); not memory a caller handed in.
    bool mappedByRuntime = false;
  };

  // Marks the ops whose inputs are all constants or values of such ops (of the kinds that
  // cannot fail on their data), in order, each while running those marked takes at most
  // `budget` bytes (their values and scratch), and the values of theirs that later ops or
  // the outputs read; returns the bytes running them takes. A budget of 0 marks none.
  std::uint64_t markRunAtLoad(const ModelGraph& graph, std::uint64_t budget);
  // Chooses the weights that every op reading them takes packed.
  void choosePackedWeights(const ModelGraph& graph);
  // Makes the compact constants (the weights chosen for packing made so) and points the
  // blob constants into `blobArea`.
  void make(const ModelGraph& graph, const std::uint8_t* blobArea);
  // Packs the chosen weights, once made, and gives their ops the kernels that read them so.
  void packWeights(ModelGraph& graph, const FileWeights& fileWeights);
  // Runs the marked ops, into the kept values and passing blocks of their own; their
  // products keep their plans in `products`.
  void runAtLoad(const ModelGraph& graph, ProductPlans& products);
  // Hands the kernel back the pages of the file's mapping that no prediction reads; after
  // runAtLoad, and only for a mapping the runtime made.
  void releaseFilePages(const ModelGraph& graph, const std::uint8_t* blobArea,
                        std::size_t blobAreaLength);

  const std::vector<bool>& atLoad() const noexcept { return atLoad_; }
  const std::vector<bool>& madeAtLoad() const noexcept { return madeAtLoad_; }
  std::uint64_t keptBytes() const noexcept { return keptBytes_; }
  // Where a constant's elements are (by constant index), and a kept value's (by value id).
  const void* constant(std::size_t index) const { return constantPointers_[index]; }
  const void* kept(std::uint32_t value) const { return keptPointers_[value]; }
  std::size_t weightsPacked() const noexcept { return weightsPacked_; }
  std::size_t packedBlobBytes() const noexcept { return packedBlobBytes_; }
  const std::vector<std::string>& notes() const noexcept { return notes_; }

 private:
  // Unpacks the weights from the file whose ranges overlap without being the same.
  void keepOverlappingInMapping(const ModelGraph& graph);

  HugePageBlock constantMemory_;
  std::vector<const void*> constantPointers_;  // by constant index

  // The ops run at load, the values they make (by value id) and those kept, which live in
  // keptMemory_ at keptPointers_.
  std::vector<bool> atLoad_;
  std::vector<bool> madeAtLoad_;
  std::vector<bool> kept_;
  std::uint64_t keptBytes_ = 0;
  HugePageBlock keptMemory_;
  std::vector<const void*> keptPointers_;  // by value id

  // Weights packed at load: the depth K of each packed constant (0 when not packed).
  std::vector<std::int64_t> packedDepth_;
  std::vector<bool> readInPrediction_;  // by value id: read by an op of a prediction or an output
  std::size_t weightsPacked_ = 0;
  HugePageBlock blobCopies_;
  std::size_t packedBlobBytes_ = 0;
  std::vector<std::string> notes_;
};

}  // namespace platform
