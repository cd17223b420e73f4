#pragma once
// A chain of 2-D convolutions run in bands of output rows. A chain starts at a convolution
// and goes on through each next node that reads the value before it as its data, when
// nothing else reads that value and it is no output of the model: an activation, or another
// convolution. It is run in bands when the values inside it would take more than the band
// budget: each band computes only the rows of the earlier convolutions it needs, into small
// buffers that keep the rows the next band reads again, so those values never exist whole.
// It decides how many segments of the output rows run side by side (one per thread, fewer
// when bands of one row would not fit the budget) and how many rows a band has.
// Thread safety: planned on one thread; run() may run on several at once, each with its
// own values and scratch.

#include "platform/coreml/file/ModelGraph.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

// `stages` are the nodes of its convolutions, in order, each followed by the activations in
// `activations`, which run in place on the rows it has just made. The last stage's output
// rows are split into `segments`, which run side by side, each with `segmentBytes` of the
// chain's scratch. There every stage but the last keeps its rows in a buffer of `capacity`
// rows; the last writes into the chain's output.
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

  // Runs the chain from `input` into `output` with `scratch` (scratchBytes); `operands`
  // are the input pointers of every node, node i's from operands[operandStart[i]]; the
  // products keep their plans in `products`.
  void run(const ModelGraph& graph, const void* const* operands,
           const std::vector<std::size_t>& operandStart, const float* input, float* output,
           std::uint8_t* scratch, ProductPlans& products) const;

 private:
  friend struct BandChains;
  // Lays the chain out within `bandBytes`; false when banding would not spare memory.
  bool layOut(std::size_t bandBytes);
  std::pair<std::int64_t, std::int64_t> segmentRows(std::int64_t segment) const;
  void runSegment(const ModelGraph& graph, const void* const* operands,
                  const std::vector<std::size_t>& operandStart, const float* input, float* output,
                  std::int64_t segment, std::uint8_t* scratch, ProductPlans& products) const;
};

// The chains of a graph that run in bands, the chain each node belongs to (-1 for none)
// and the values inside a chain (which get no memory). Ops run at load are in none.
struct BandChains {
  std::vector<BandChain> chains;
  std::vector<std::int32_t> chainOf;
  std::vector<bool> inChain;

  static BandChains find(const ModelGraph& graph, const std::vector<bool>& atLoad,
                         std::size_t bandBytes);
};

}  // namespace platform
