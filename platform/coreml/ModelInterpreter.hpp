#pragma once
// The CPU interpreter behind every loaded model file: an MLModelBackend over a checked
// ModelGraph. At construction it makes the compact constants and plans one working arena
// (every input copy, op output and scratch buffer at a 64-byte-aligned offset, space
// reused once a value is no longer read). A prediction leases an arena from the model's
// pool, copies the inputs in (any strides), runs the ops in order and only then writes
// the outputs, into their backings when given, else into fresh contiguous arrays; so a
// backing may be an input of the same call, and after the first call a prediction makes
// no allocation inside the interpreter. A reshape or identity only names the same
// elements anew: its output shares its input's memory and the op copies nothing. An
// element-wise op whose input of the same shape is read by nothing after it (an
// activation after a convolution, a residual sum) writes its result over that input.
// A chain of 2-D convolutions (with activations between them) whose values between them
// nothing else reads runs in bands of output rows: each band computes only the rows of
// the earlier convolutions it needs, into small buffers that keep the rows the next band
// reads again, so those values never exist whole.
// Ops that read only constants (a projection of a fixed table by fixed weights, a
// transpose of a weight) run once at load: the values they make that later ops read are
// kept beside the constants, op by op in order as long as the memory limit leaves room.
// Made weights that only linear layers read are made packed into the column panels the
// products read (MatrixProduct.hpp), where that pays; such weights from the file are copied
// packed into memory of the model's own (counted apart from the memory limit), the others
// read in place.
// Owns the graph, the made constants and the arenas; keeps the mapped file alive.
// Thread safety: predict() may run on several threads at once; each holds its own arena.

#include "platform/coreml/HugePageBlock.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/ModelGraph.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class ModelInterpreter final : public MLModelBackend {
 public:
  // The most memory a model may make by default: its compact constants plus one arena.
  static constexpr std::uint64_t kDefaultMemoryLimit = MLModel::kDefaultMemoryLimit;
  // The buffers of a chain of convolutions run in bands take at most about this much,
  // unless a band of one row needs more.
  static constexpr std::size_t kDefaultBandBytes = 4u << 20;

  // Decodes and checks a model file held in `bytes` (64-byte-aligned, kept alive by
  // `keepAlive` for the interpreter's life) and prepares it. Throws platform::Error
  // (domain "com.apple.CoreML") for a malformed file or one that needs more memory than
  // `memoryLimit`.
  static std::unique_ptr<ModelInterpreter> fromBytes(
      const std::uint8_t* bytes, std::size_t size, std::shared_ptr<const void> keepAlive,
      std::uint64_t memoryLimit = kDefaultMemoryLimit, std::size_t bandBytes = kDefaultBandBytes);

  ModelInterpreter(ModelGraph graph, const std::uint8_t* blobArea,
                   std::shared_ptr<const void> keepAlive, std::uint64_t memoryLimit,
                   std::size_t bandBytes = kDefaultBandBytes);
  ~ModelInterpreter() override;

  const MLModelDescription& description() const override { return description_; }
  // The compact constants and the values of the ops run at load, plus one arena.
  std::uint64_t memoryBytes() const override {
    return graph_.compactConstantBytes() + keptBytes_ + arenaBytes_;
  }
  // Throws platform::Error for a missing or unfit input or backing, or an op failure.
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& inputs,
                                             const MLPredictionOptions& options) override;

  const ModelGraph& graph() const noexcept { return graph_; }
  // Bytes of one planned arena.
  std::size_t arenaBytes() const noexcept { return arenaBytes_; }
  // Chains of convolutions that run in bands.
  std::size_t bandChainCount() const noexcept { return chains_.size(); }
  // Weights packed at load for the products that read them (MatrixProduct.hpp).
  std::size_t weightsPacked() const noexcept { return weightsPacked_; }
  // Bytes of the packed copies of weights from the file: memory of the model's own, not
  // counted in memoryBytes(), at most the bytes those weights take in the file.
  std::size_t packedBlobBytes() const noexcept { return packedBlobBytes_; }
  // What the load chose that a log should say: why weights from the file stay in the
  // mapping, unpacked.
  std::vector<std::string> loadNotes() const override { return notes_; }
  // Ops that ran at load and do not run in a prediction.
  std::size_t opsRunAtLoad() const noexcept {
    return static_cast<std::size_t>(std::count(atLoad_.begin(), atLoad_.end(), true));
  }

 private:
  struct Arena;
  class Lease;
  std::unique_ptr<Arena> makeArena() const;
  void makeConstants(const std::uint8_t* blobArea);
  // Chooses the made weights that every op reading them takes packed.
  void choosePackedWeights();
  // Packs them in place, once made, and gives their ops the kernels that read them so.
  void packWeights();
  // Marks the ops whose inputs are all constants or values of such ops (of the kinds that
  // cannot fail on their data), in order, each while running those marked takes at most
  // `budget` bytes (their values and scratch), and the values of theirs that later ops or
  // the outputs read; returns the bytes running them takes.
  std::uint64_t markRunAtLoad(std::uint64_t budget);
  void runAtLoad();
  // A chain of convolutions run in bands: `stages` are the nodes of its convolutions, in
  // order, each followed by the activations in `activations`, which run in place on the
  // rows it has just made. The last stage's output rows are split into `segments`, which
  // run side by side, each with `segmentBytes` of the chain's scratch. There every stage
  // but the last keeps its rows in a buffer of `capacity` rows; the last writes into the
  // chain's output.
  struct BandChain {
    std::vector<std::size_t> stages;
    std::vector<const RowBandKernel*> kernels;
    std::vector<std::vector<std::size_t>> activations;
    std::size_t lastNode = 0;
    std::uint32_t input = 0, output = 0;  // values
    std::int64_t bandRows = 0;            // output rows of the last stage in a band
    std::int64_t segments = 1;
    std::size_t segmentBytes = 0;
    std::vector<std::int64_t> capacity;
    std::vector<std::size_t> bufferOffsets;
    std::size_t convolutionScratchOffset = 0;
    std::size_t scratchBytes = 0;
  };
  // A block of the arena: its bytes, the first and last step it lives through, and where
  // its offset goes.
  struct Block {
    std::size_t bytes;
    std::size_t first, last;
    std::size_t* offset;
  };
  // Places the blocks largest first (the longest-lived among equals), each at the lowest
  // offset free through its life, and returns the arena's end; when that is not below `bound`,
  // returns `bound` and leaves the offsets as they are.
  static std::size_t packLargestFirst(std::vector<Block>& blocks, std::size_t bound);
  // The plan, in its steps: the chains of convolutions run in bands; the step after which
  // each value is read no more; the values that share another's memory (views, ops run in
  // place), with the last step of each memory; every block placed first-fit as the steps
  // come (filling `blocks` for packLargestFirst); the start of each node's operands.
  void plan();
  void planChains();
  std::vector<std::size_t> lastUses() const;
  std::vector<std::size_t> shareStorage(const std::vector<std::size_t>& lastUse);
  std::size_t placeInStepOrder(const std::vector<std::size_t>& storageEnd,
                               std::vector<Block>& blocks);
  void indexOperands();
  bool planBands(BandChain& chain) const;
  static std::pair<std::int64_t, std::int64_t> segmentRows(const BandChain& chain,
                                                           std::int64_t segment);
  void runChain(const BandChain& chain, Arena& arena) const;
  void runSegment(const BandChain& chain, Arena& arena, std::int64_t segment,
                  std::uint8_t* scratch) const;

  ModelGraph graph_;
  std::shared_ptr<const void> keepAlive_;
  MLModelDescription description_;
  std::shared_ptr<const std::vector<std::string>> outputNames_;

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
  std::size_t weightsPacked_ = 0;
  HugePageBlock blobCopies_;
  std::size_t packedBlobBytes_ = 0;
  std::vector<std::string> notes_;

  // The plan: offsets into an arena of every input and op output (by value id; constants
  // have none) and of every node's scratch buffer.
  std::vector<std::size_t> valueOffsets_;
  std::vector<std::size_t> scratchOffsets_;
  // The value whose memory each value uses: itself, or for the output of a view (a
  // reshape or identity) or of an op run in place, that of the input it views or
  // overwrites; and the nodes that are views, which never run.
  std::vector<std::uint32_t> storageOf_;
  std::vector<bool> viewNodes_;
  // The chains, the chain each node belongs to (-1 for none), the values inside a chain
  // (which get no memory) and the scratch bytes of each node (a chain's at its last node).
  std::size_t bandBytes_;
  std::vector<BandChain> chains_;
  std::vector<std::int32_t> chainOf_;
  std::vector<bool> inChain_;
  std::vector<std::size_t> scratchBytes_;
  std::vector<std::size_t> nodeInputStart_, nodeOutputStart_;
  std::size_t arenaBytes_ = 0;

  std::atomic<std::uint64_t> predictions_{0};
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Arena>> pool_;  // guarded by poolMutex_
};

}  // namespace platform
