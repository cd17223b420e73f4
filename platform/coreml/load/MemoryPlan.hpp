#pragma once
// The working memory of one prediction, planned once at load: one arena in which every
// input copy, op output and scratch buffer has a 64-byte-aligned offset. It decides
//  - how long each value lives: steps 0 (the inputs) to n (node n − 1 runs), each value until
//    the step of its last reader; outputs of the model live to the end, and a chain run in
//    bands (BandChain.hpp) reads its inputs at the step of its last node;
//  - which values share another's memory: a view's output (reshape, identity) that of the
//    value it views, and an element-wise op's output that of an input of its type and shape
//    that nothing reads after the op; never a model input's or a constant's;
//  - where each block lies: placed first-fit as the steps come, or largest first (the
//    longest-lived among equals) at the lowest offset free through its life when that packs
//    tighter; the smaller arena is kept.
// Constants, the values made at load and the values inside a band chain get no offset.
// Thread safety: immutable once made.

#include "platform/coreml/ops/BandChain.hpp"
#include "platform/coreml/file/ModelGraph.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class MemoryPlan {
 public:
  MemoryPlan() = default;
  // The plan of `graph` when the ops `atLoad` (by node) run at load and make the values
  // `madeAtLoad` (by value id); chains of convolutions run in bands within `bandBytes`.
  MemoryPlan(const ModelGraph& graph, const std::vector<bool>& atLoad,
             const std::vector<bool>& madeAtLoad, std::size_t bandBytes);

  // Bytes of one arena.
  std::size_t arenaBytes() const noexcept { return arenaBytes_; }
  // Offsets into an arena of every input and op output (by value id; constants have none)
  // and of every node's scratch buffer, with its bytes (a chain's at its last node).
  std::size_t valueOffset(std::uint32_t value) const { return valueOffsets_[value]; }
  std::size_t scratchOffset(std::size_t node) const { return scratchOffsets_[node]; }
  std::size_t scratchBytes(std::size_t node) const { return scratchBytes_[node]; }
  // The value whose memory each value uses: itself, or for the output of a view or of an op
  // run in place, that of the input it views or overwrites.
  std::uint32_t storageOf(std::uint32_t value) const { return storageOf_[value]; }
  // Whether a node is a view, which never runs.
  bool isView(std::size_t node) const { return viewNodes_[node]; }
  const BandChains& chains() const noexcept { return chains_; }
  // Where each node's operands start in the flat lists of every node's inputs and outputs;
  // one more entry than nodes, the lists' lengths.
  const std::vector<std::size_t>& inputStart() const noexcept { return nodeInputStart_; }
  const std::vector<std::size_t>& outputStart() const noexcept { return nodeOutputStart_; }

 private:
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
  std::vector<std::size_t> lastUses(const ModelGraph& graph) const;
  std::vector<std::size_t> shareStorage(const ModelGraph& graph, const std::vector<bool>& atLoad,
                                        const std::vector<bool>& madeAtLoad,
                                        const std::vector<std::size_t>& lastUse);
  std::size_t placeInStepOrder(const ModelGraph& graph, const std::vector<bool>& atLoad,
                               const std::vector<bool>& madeAtLoad,
                               const std::vector<std::size_t>& storageEnd,
                               std::vector<Block>& blocks);
  void indexOperands(const ModelGraph& graph);

  std::vector<std::size_t> valueOffsets_;
  std::vector<std::size_t> scratchOffsets_;
  std::vector<std::uint32_t> storageOf_;
  std::vector<bool> viewNodes_;
  BandChains chains_;
  std::vector<std::size_t> scratchBytes_;
  std::vector<std::size_t> nodeInputStart_, nodeOutputStart_;
  std::size_t arenaBytes_ = 0;
};

}  // namespace platform
