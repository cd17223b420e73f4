#include "platform/coreml/load/OpsRunAtLoad.hpp"

#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/load/LoadSteps.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace platform {

OpsRunAtLoad OpsRunAtLoad::choose(const ModelGraph& graph, std::uint64_t budget,
                                  bool readThroughFile) {
  // Only ops whose result depends on nothing but their inputs and that cannot fail on
  // their data: an op that can (an index out of range, an injected failure) keeps failing
  // in the prediction, as it would without this.
  static const std::set<std::string> kinds = {"linear",   "matmul", "transpose", "reshape",
                                              "identity", "slice",  "concat",    "pad",
                                              "add",      "sub",    "mul"};
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  OpsRunAtLoad ops;
  ops.atLoad.assign(nodes.size(), false);
  ops.madeAtLoad.assign(valueCount, false);
  ops.kept.assign(valueCount, false);
  std::uint64_t bytes = 0, scratch = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (node.inputs.empty() || !kinds.count(node.name)) continue;
    const bool constant = std::all_of(node.inputs.begin(), node.inputs.end(), [&](std::uint32_t v) {
      return graph.origin(v) == ModelGraph::Origin::constant || ops.madeAtLoad[v];
    });
    if (!constant) continue;
    std::uint64_t made = 0;
    for (auto v : node.outputs) made += HugePageBlock::alignUp(graph.type(v).byteCount());
    // Weights from a file the runtime mapped are read into blocks of their own while the op
    // runs (run), beside its scratch.
    std::uint64_t transient = HugePageBlock::alignUp(node.scratchBytes);
    for (auto v : node.inputs) {
      if (readThroughFile && graph.origin(v) == ModelGraph::Origin::constant &&
          graph.constants()[graph.originIndex(v)].data.kind == ModelFile::ConstantKind::blob)
        transient += HugePageBlock::alignUp(graph.type(v).byteCount());
    }
    const std::uint64_t widest = std::max<std::uint64_t>(scratch, transient);
    if (bytes + made + widest > budget) continue;
    ops.atLoad[i] = true;
    for (auto v : node.outputs) ops.madeAtLoad[v] = true;
    bytes += made;
    scratch = widest;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (ops.atLoad[i]) continue;
    for (auto v : nodes[i].inputs) ops.kept[v] = ops.madeAtLoad[v];
  }
  for (const auto& output : graph.outputs()) ops.kept[output.value] = ops.madeAtLoad[output.value];
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (ops.kept[v]) ops.keptBytes += HugePageBlock::alignUp(graph.type(v).byteCount());
  }
  ops.bytes = bytes ? bytes + scratch : 0;
  return ops;
}

OpsRunAtLoad::Values OpsRunAtLoad::run(const ModelGraph& graph,
                                       const std::vector<const void*>& constants,
                                       const MappedFile* file, ProductPlans& products,
                                       const std::stop_token& stopToken) const {
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  Values values;
  values.pointers.assign(valueCount, nullptr);
  if (keptBytes == 0) return values;
  values.memory = HugePageBlock::require(keptBytes);
  std::size_t offset = 0;
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (!kept[v]) continue;
    values.pointers[v] = values.memory.get() + offset;
    offset += HugePageBlock::alignUp(graph.type(v).byteCount());
  }
  // The values only other ops of the load read live until their last such reader.
  std::vector<std::size_t> lastReader(valueCount, 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad[i]) continue;
    for (auto v : nodes[i].inputs) lastReader[v] = i;
  }
  std::map<std::uint32_t, HugePageBlock> passing;
  // Weights from the file are read through it, not the mapping: a file cut short since it
  // was opened then fails the load with an error rather than the process with a fault. One
  // area serves the ops' reads in turn (an encoder's layers each read megabytes here), so
  // its pages are faulted in once rather than once an op. It is made anew where keeping it
  // beside an op's scratch would pass the widest op's reads and scratch, which the plan
  // counted (choose).
  auto inFile = [&](std::uint32_t v) -> const std::uint8_t* {
    if (!file || graph.origin(v) != ModelGraph::Origin::constant) return nullptr;
    const auto* at = static_cast<const std::uint8_t*>(constants[graph.originIndex(v)]);
    return at >= file->data() && at < file->data() + file->size() ? at : nullptr;
  };
  HugePageBlock readArea;
  std::size_t readCapacity = 0, readUsed = 0, widest = 0;
  std::map<std::uint32_t, std::uint8_t*> read;
  auto pointer = [&](std::uint32_t v) -> void* {
    if (const auto* at = inFile(v)) {
      auto& into = read[v];
      if (!into) {
        const auto bytes = graph.type(v).byteCount();
        into = readArea.get() + readUsed;
        readUsed += HugePageBlock::alignUp(bytes);
        // In pieces on the runtime's threads, as the op itself runs: on one thread the copy
        // out of the page cache takes a good part of the op's time.
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        const auto offset = fileOffset(*file, at);
        parallelForCatching(static_cast<std::int64_t>((bytes + kPiece - 1) / kPiece), 1,
                            [&](std::int64_t begin, std::int64_t end) {
                              const auto from = static_cast<std::size_t>(begin) * kPiece;
                              const auto to =
                                  std::min(bytes, static_cast<std::size_t>(end) * kPiece);
                              file->read(offset + from, into + from, to - from);
                            });
      }
      return into;
    }
    if (graph.origin(v) == ModelGraph::Origin::constant)
      return const_cast<void*>(constants[graph.originIndex(v)]);
    if (kept[v]) return const_cast<void*>(values.pointers[v]);
    return passing.at(v).get();
  };
  std::vector<const void*> inputs;
  std::vector<void*> outputs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad[i]) continue;
    failWhenLoadStopped(stopToken);
    const auto& node = nodes[i];
    for (auto v : node.outputs) {
      if (!kept[v]) {
        passing[v] = HugePageBlock::require(graph.type(v).byteCount());
      }
    }
    std::size_t reads = 0;
    for (std::size_t j = 0; j < node.inputs.size(); ++j) {
      const auto v = node.inputs[j];
      const auto begin = node.inputs.begin();
      if (inFile(v) && std::find(begin, begin + j, v) == begin + j)
        reads += HugePageBlock::alignUp(graph.type(v).byteCount());
    }
    const std::size_t scratchBytes = HugePageBlock::alignUp(node.scratchBytes);
    widest = std::max(widest, reads + scratchBytes);
    if (reads > readCapacity || readCapacity + scratchBytes > widest) {
      readArea = HugePageBlock();
      if (reads) readArea = HugePageBlock::require(reads);
      readCapacity = reads;
    }
    readUsed = 0;
    inputs.clear();
    outputs.clear();
    for (auto v : node.inputs) inputs.push_back(pointer(v));
    for (auto v : node.outputs) outputs.push_back(pointer(v));
    HugePageBlock scratch;
    if (node.scratchBytes) scratch = HugePageBlock::require(node.scratchBytes);
    node.kernel->run(OpRun{inputs.data(), outputs.data(), scratch.get(), 0, products});
    read.clear();
    for (auto v : node.inputs) {
      if (lastReader[v] == i) passing.erase(v);
    }
  }
  return values;
}

}  // namespace platform
