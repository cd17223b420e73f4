#include "platform/coreml/load/MemoryPlan.hpp"

#include "platform/coreml/compute/HugePageBlock.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace platform {

MemoryPlan::MemoryPlan(const ModelGraph& graph, const std::vector<bool>& atLoad,
                       const std::vector<bool>& madeAtLoad, std::size_t bandBytes) {
  // Steps: 0 defines the inputs, step i + 1 runs node i. A value is released after the
  // step of its last reader; outputs of the model are never released. A node's outputs
  // and scratch are placed before its inputs are released, so they never overlap them
  // unless the output shares the input's memory on purpose.
  chains_ = BandChains::find(graph, atLoad, bandBytes);
  const std::vector<std::size_t> storageEnd =
      shareStorage(graph, atLoad, madeAtLoad, lastUses(graph));
  std::vector<Block> blocks;
  std::size_t end = placeInStepOrder(graph, atLoad, madeAtLoad, storageEnd, blocks);
  // Placing each block as it comes can leave holes no later block fits; placing the
  // largest first (the longest-lived among equals), each at the lowest offset free
  // through its whole life, often packs tighter. The smaller of the two plans is kept.
  end = std::min(end, packLargestFirst(blocks, end));
  for (std::uint32_t v = 0; v < graph.valueCount(); ++v)
    valueOffsets_[v] = valueOffsets_[storageOf_[v]];
  arenaBytes_ = end;
  indexOperands(graph);
}

std::vector<std::size_t> MemoryPlan::lastUses(const ModelGraph& graph) const {
  const auto& nodes = graph.nodes();
  const std::size_t finalStep = nodes.size() + 1;
  const std::size_t valueCount = graph.valueCount();
  std::vector<std::size_t> lastUse(valueCount, 0);
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (graph.origin(v) == ModelGraph::Origin::op) lastUse[v] = graph.originIndex(v) + 1;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (auto v : nodes[i].inputs) lastUse[v] = std::max(lastUse[v], i + 1);
  }
  for (const auto& output : graph.outputs()) lastUse[output.value] = finalStep;
  // A chain runs at the step of its last node and reads its inputs then.
  for (const auto& chain : chains_.chains) {
    for (std::size_t i = chain.stages.front(); i <= chain.lastNode; ++i) {
      for (auto v : nodes[i].inputs) {
        if (!chains_.inChain[v]) lastUse[v] = std::max(lastUse[v], chain.lastNode + 1);
      }
    }
  }
  return lastUse;
}

std::vector<std::size_t> MemoryPlan::shareStorage(const ModelGraph& graph,
                                                  const std::vector<bool>& atLoad,
                                                  const std::vector<bool>& madeAtLoad,
                                                  const std::vector<std::size_t>& lastUse) {
  // Some outputs take the memory of another value, which then lives as long as the last
  // reader of any value in it: a view's output (reshape, identity) that of the value it
  // views, and an element-wise op's output that of an input of its type and shape that
  // nothing reads after the op. Never that of a model input or a constant: those are read
  // again by the next prediction or are not the arena's.
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  storageOf_.resize(valueCount);
  for (std::uint32_t v = 0; v < valueCount; ++v) storageOf_[v] = v;
  std::vector<std::size_t> storageEnd = lastUse;  // by storage value
  auto share = [&](std::uint32_t value, std::uint32_t storage) {
    storageOf_[value] = storage;
    storageEnd[storage] = std::max(storageEnd[storage], lastUse[value]);
  };
  viewNodes_.assign(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (chains_.chainOf[i] >= 0 || atLoad[i]) continue;
    if ((node.name == "reshape" || node.name == "identity") && node.inputs.size() == 1 &&
        node.outputs.size() == 1) {
      viewNodes_[i] = true;
      share(node.outputs[0], storageOf_[node.inputs[0]]);
      continue;
    }
    if (!node.elementwise) continue;
    const std::uint32_t out = node.outputs[0];
    const auto& type = graph.type(out);
    for (auto v : node.inputs) {
      const std::uint32_t storage = storageOf_[v];
      const auto& inputType = graph.type(v);
      if (graph.origin(storage) != ModelGraph::Origin::op || madeAtLoad[storage] ||
          storageEnd[storage] > i + 1)
        continue;
      if (inputType.dataType != type.dataType || inputType.shape != type.shape) continue;
      // Another input in the same memory must read it element for element too.
      const bool aligned =
          std::all_of(node.inputs.begin(), node.inputs.end(), [&](std::uint32_t other) {
            return storageOf_[other] != storage || graph.type(other).shape == type.shape;
          });
      if (!aligned) continue;
      share(out, storage);
      break;
    }
  }
  return storageEnd;
}

namespace {

// First-fit placement in a growing arena: free stretches are kept by offset and merged
// with their neighbours when released.
class FirstFitPlacer {
 public:
  std::size_t allocate(std::size_t bytes) {
    bytes = HugePageBlock::alignUp(std::max<std::size_t>(bytes, 1));
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second >= bytes) {
        const std::size_t offset = it->first;
        const std::size_t rest = it->second - bytes;
        free_.erase(it);
        if (rest) free_[offset + bytes] = rest;
        return offset;
      }
    }
    const std::size_t offset = end_;
    end_ += bytes;
    return offset;
  }
  void release(std::size_t offset, std::size_t bytes) {
    bytes = HugePageBlock::alignUp(std::max<std::size_t>(bytes, 1));
    auto [it, inserted] = free_.emplace(offset, bytes);
    auto next = std::next(it);
    if (next != free_.end() && it->first + it->second == next->first) {
      it->second += next->second;
      free_.erase(next);
    }
    if (it != free_.begin()) {
      auto previous = std::prev(it);
      if (previous->first + previous->second == it->first) {
        previous->second += it->second;
        free_.erase(it);
      }
    }
  }
  std::size_t end() const { return end_; }

 private:
  std::map<std::size_t, std::size_t> free_;  // offset -> bytes, coalesced
  std::size_t end_ = 0;
};

}  // namespace

std::size_t MemoryPlan::placeInStepOrder(const ModelGraph& graph, const std::vector<bool>& atLoad,
                                         const std::vector<bool>& madeAtLoad,
                                         const std::vector<std::size_t>& storageEnd,
                                         std::vector<Block>& blocks) {
  const auto& nodes = graph.nodes();
  const std::size_t finalStep = nodes.size() + 1;
  const std::size_t valueCount = graph.valueCount();
  std::vector<std::vector<std::uint32_t>> releasedAt(finalStep + 1);
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (graph.origin(v) != ModelGraph::Origin::constant && !madeAtLoad[v] && storageOf_[v] == v &&
        !chains_.inChain[v]) {
      releasedAt[storageEnd[v]].push_back(v);
    }
  }
  FirstFitPlacer placer;
  valueOffsets_.assign(valueCount, 0);
  scratchOffsets_.assign(nodes.size(), 0);
  auto releaseStep = [&](std::size_t step) {
    for (auto v : releasedAt[step]) placer.release(valueOffsets_[v], graph.type(v).byteCount());
  };
  // Every block with the steps it lives through, for the second placement.
  for (const auto& input : graph.inputs()) {
    valueOffsets_[input.value] = placer.allocate(graph.type(input.value).byteCount());
    blocks.push_back({graph.type(input.value).byteCount(), 0, storageEnd[input.value],
                      &valueOffsets_[input.value]});
  }
  releaseStep(0);
  scratchBytes_.assign(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (atLoad[i]) {
      releaseStep(i + 1);
      continue;
    }
    const std::int32_t chain = chains_.chainOf[i];
    if (chain < 0) scratchBytes_[i] = nodes[i].scratchBytes;
    if (chain >= 0 && chains_.chains[chain].lastNode == i)
      scratchBytes_[i] = chains_.chains[chain].scratchBytes;
    for (auto v : nodes[i].outputs) {
      if (chains_.inChain[v]) continue;
      if (storageOf_[v] != v) continue;
      valueOffsets_[v] = placer.allocate(graph.type(v).byteCount());
      blocks.push_back({graph.type(v).byteCount(), i + 1, storageEnd[v], &valueOffsets_[v]});
    }
    if (scratchBytes_[i]) {
      scratchOffsets_[i] = placer.allocate(scratchBytes_[i]);
      placer.release(scratchOffsets_[i], scratchBytes_[i]);
      blocks.push_back({scratchBytes_[i], i + 1, i + 1, &scratchOffsets_[i]});
    }
    releaseStep(i + 1);
  }
  return placer.end();
}

void MemoryPlan::indexOperands(const ModelGraph& graph) {
  nodeInputStart_.clear();
  nodeOutputStart_.clear();
  std::size_t in = 0;
  std::size_t out = 0;
  for (const auto& node : graph.nodes()) {
    nodeInputStart_.push_back(in);
    nodeOutputStart_.push_back(out);
    in += node.inputs.size();
    out += node.outputs.size();
  }
  nodeInputStart_.push_back(in);
  nodeOutputStart_.push_back(out);
}

std::size_t MemoryPlan::packLargestFirst(std::vector<Block>& blocks, std::size_t bound) {
  // Each block is checked against every block placed before it: quadratic, so only for
  // graphs of ordinary size.
  constexpr std::size_t kMostBlocks = 8192;
  if (blocks.size() > kMostBlocks) return bound;
  std::vector<std::size_t> order(blocks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (blocks[a].bytes != blocks[b].bytes) return blocks[a].bytes > blocks[b].bytes;
    return blocks[a].last - blocks[a].first > blocks[b].last - blocks[b].first;
  });
  std::vector<std::size_t> offsets(blocks.size(), 0);
  std::vector<std::size_t> placed;
  std::vector<std::pair<std::size_t, std::size_t>>
      taken;  // offset, end of the placed blocks alive meanwhile
  std::size_t end = 0;
  for (std::size_t index : order) {
    const Block& block = blocks[index];
    const std::size_t bytes = HugePageBlock::alignUp(std::max<std::size_t>(block.bytes, 1));
    taken.clear();
    for (std::size_t other : placed) {
      const Block& o = blocks[other];
      if (o.first <= block.last && block.first <= o.last) {
        taken.emplace_back(offsets[other], offsets[other] + HugePageBlock::alignUp(
                                                                std::max<std::size_t>(o.bytes, 1)));
      }
    }
    std::sort(taken.begin(), taken.end());
    std::size_t offset = 0;
    for (const auto& [from, to] : taken) {
      if (from >= offset + bytes) break;
      offset = std::max(offset, to);
    }
    offsets[index] = offset;
    placed.push_back(index);
    end = std::max(end, offset + bytes);
    if (end >= bound) return bound;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) *blocks[i].offset = offsets[i];
  return end;
}

}  // namespace platform
