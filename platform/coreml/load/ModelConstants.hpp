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
//    of the model's own, one copy for each key (its bytes: offset and length; and its depth)
//    however many weights name it, so the copies never take more than the blob area (they
//    are counted apart from the memory limit). A weight whose bytes are another's at another
//    depth, or partly overlap another's, stays in the mapping, as does the other. From a
//    mapping the runtime made, the copies are read through the file, so none of their pages
//    comes into the process and the load holds each weight once;
//  - which weights from the file that predictions read as stored are copied into memory of
//    the model's own, counted in its limit (smallest first, as long as they fit it, one copy
//    for each range of the file however many weights name it), so that predictions read
//    nothing of a mapping the runtime made;
//  - which pages of a mapping the runtime made leave the process for good once the load is
//    done: every whole page of the blob area but those of the weights still read there,
//    mapped anew as inaccessible memory, so no read brings them back. At most 256 stretches
//    of the file stay mapped (the largest); the pages of the weights in the others are copied
//    in place, at the same addresses, so the mappings stay few and a read still brings back
//    no page of the file but a weight's;
//  - whether the machine has room for all those copies: they are claimed together from
//    AvailableMemory, and when they would leave less than AvailableMemory::kMargin of the
//    memory available, or there is no memory for them, none is made and every weight stays
//    in the mapping (claimed there, so that loads at once do not count the same memory
//    twice). A load that only checks the file copies nothing either;
//  - what the load's log says about those choices (loadNotes).
// It makes the compact constants, the packed copies and the values kept at load, and runs
// the ops chosen for the load. The memory plan of a prediction is MemoryPlan's.
// Thread safety: made on one thread; once made, const access may be shared.

#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/file/ModelGraph.hpp"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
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
    // (releaseFilePages), and through whose file it reads the weights it copies, so that
    // their pages never come into the process; null for memory a caller handed in.
    const MappedFile* file = nullptr;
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
  // Decides which weights from the file are copied (packed; as stored, taking at most
  // `inPlaceBudget` bytes of the limit, only from a mapping the runtime made; by page), and
  // claims them all at once; when the claim is refused, none is. After make.
  void planCopies(const ModelGraph& graph, const FileWeights& fileWeights,
                  std::uint64_t inPlaceBudget, const std::uint8_t* blobArea,
                  std::size_t blobAreaLength);
  // Packs the chosen weights, once made, and gives their ops the kernels that read them so.
  void packWeights(ModelGraph& graph, const FileWeights& fileWeights);
  // From now on the weights the ops run at load read from `file`'s mapping are read through
  // the file, into blocks of their own while the op runs (counted by markRunAtLoad);
  // null (memory a caller handed in) reads them in place. Before markRunAtLoad.
  void readAtLoadThrough(const MappedFile* file) { file_ = file; }
  // Runs the marked ops, into the kept values and passing blocks of their own; their
  // products keep their plans in `products`.
  void runAtLoad(const ModelGraph& graph, ProductPlans& products);
  // Copies the weights from the file that predictions read as stored into memory of the
  // model's own, as planned, read through `file`; after runAtLoad, and only for a mapping
  // the runtime made.
  void copyWeightsReadInPlace(const ModelGraph& graph, const MappedFile& file);
  // Hands the kernel back the pages of the file's mapping that no prediction reads, and
  // makes them inaccessible, copying by page (through `file`) what it planned; after
  // copyWeightsReadInPlace, and only for a mapping the runtime made.
  void releaseFilePages(const ModelGraph& graph, const MappedFile& file,
                        const std::uint8_t* blobArea, std::size_t blobAreaLength);

  const std::vector<bool>& atLoad() const noexcept { return atLoad_; }
  const std::vector<bool>& madeAtLoad() const noexcept { return madeAtLoad_; }
  std::uint64_t keptBytes() const noexcept { return keptBytes_; }
  // Where a constant's elements are (by constant index), and a kept value's (by value id).
  const void* constant(std::size_t index) const { return constantPointers_[index]; }
  const void* kept(std::uint32_t value) const { return keptPointers_[value]; }
  std::size_t weightsPacked() const noexcept { return weightsPacked_; }
  std::size_t packedBlobBytes() const noexcept { return packedBlobBytes_; }
  // Bytes of the copies of weights predictions read as stored (counted in the limit).
  std::uint64_t inPlaceCopyBytes() const noexcept { return inPlaceCopyBytes_; }
  const std::vector<std::string>& notes() const noexcept { return notes_; }
  // From now on make, packWeights and runAtLoad throw platform::Error before their next
  // weight or op once a stop is requested on `stopToken`.
  void stopOn(std::stop_token stopToken) { stopToken_ = std::move(stopToken); }

 private:
  void failWhenStopped() const;
  // Keys the packed copies of the file's weights; unpacks those whose bytes are another's at
  // another depth or partly overlap another's.
  void assignCopies(const ModelGraph& graph);

  // Leaves every weight from the file in the mapping, unpacked and uncopied, and notes that
  // `weights` of them do so, and why.
  void keepInMapping(const std::vector<ModelGraph::Constant>& constants, std::size_t weights,
                     const std::string& why);
  // The pages of the blob area [from, to) that predictions read where the weights are read in
  // place, sorted and joined; and those of one constant (empty for one not read so).
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pagesReadInPlace(const ModelGraph& graph,
                                                                          std::uintptr_t from,
                                                                          std::uintptr_t to) const;
  std::pair<std::uintptr_t, std::uintptr_t> pagesReadInPlace(const ModelGraph& graph,
                                                             std::size_t constant,
                                                             std::uintptr_t from,
                                                             std::uintptr_t to) const;

  static constexpr std::size_t kNoCopy = SIZE_MAX;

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
  std::vector<std::size_t> copyAt_;  // by constant: offset in blobCopies_, or kNoCopy
  std::size_t copyBytes_ = 0;
  HugePageBlock blobCopies_;
  std::size_t packedBlobBytes_ = 0;
  // Weights predictions read as stored: where each constant's copy is in inPlaceCopies_, or
  // kNoCopy; one copy for each range of the file.
  std::vector<std::size_t> inPlaceAt_;
  HugePageBlock inPlaceCopies_;
  std::uint64_t inPlaceCopyBytes_ = 0;
  // Bytes of the pages of weights read in place copied where they are: not counted in the
  // limit, as the file backs them and no page of the blob area is copied twice.
  std::uint64_t pageCopyBytes_ = 0;
  // The copies planned are made: their claim was granted and nothing failed since. The claim
  // holds until they are.
  bool copying_ = false;
  AvailableMemory::Claim claim_;
  std::vector<std::string> notes_;
  std::stop_token stopToken_;
  const MappedFile* file_ = nullptr;  // not owned
};

}  // namespace platform
