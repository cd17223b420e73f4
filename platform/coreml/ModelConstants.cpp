#include "platform/coreml/ModelConstants.hpp"

#include "platform/coreml/MatrixProduct.hpp"
#include "platform/coreml/ParallelFor.hpp"
#include "platform/coreml/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace platform {

void ModelConstants::make(const ModelGraph& graph, const std::uint8_t* blobArea) {
  const auto& constants = graph.constants();
  std::vector<std::size_t> offsets(constants.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (constants[i].data.kind == ModelFile::ConstantKind::blob) continue;
    offsets[i] = total;
    total += HugePageBlock::alignUp(constants[i].data.type.byteCount());
  }
  constantMemory_ = HugePageBlock::require(total);
  constantPointers_.resize(constants.size());
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto& c = constants[i].data;
    if (c.kind == ModelFile::ConstantKind::blob) {
      constantPointers_[i] = blobArea + c.blobOffset;
      continue;
    }
    void* out = constantMemory_.get() + offsets[i];
    constantPointers_[i] = out;
    const auto type = c.type.dataType;
    const std::int64_t count = c.type.count();
    switch (c.kind) {
      case ModelFile::ConstantKind::uniform: {
        SplitMix64 generator(c.seed);
        const bool integer = type == MLMultiArrayDataType::int32;
        if (type == MLMultiArrayDataType::float32) {
          // Large weights are made in stretches on the runtime's threads; weights to be
          // packed are made in their panels (MatrixProduct.hpp) at once, a row at a time.
          auto* values = static_cast<float*>(out);
          const std::int64_t depth = packedDepth_[i];
          parallelFor(count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
            auto stretch = SplitMix64::skipped(c.seed, static_cast<std::uint64_t>(begin));
            if (depth == 0) {
              for (std::int64_t j = begin; j < end; ++j)
                values[j] = static_cast<float>(stretch.nextUniform(c.low, c.high));
              return;
            }
            for (std::int64_t j = begin; j < end;) {
              const std::int64_t row = j / depth, rowEnd = std::min(end, (row + 1) * depth);
              float* column =
                  values + (row / kPanelColumns) * kPanelColumns * depth + row % kPanelColumns;
              for (std::int64_t q = j - row * depth; j < rowEnd; ++j, ++q)
                column[q * kPanelColumns] = static_cast<float>(stretch.nextUniform(c.low, c.high));
            }
          });
          break;
        }
        for (std::int64_t j = 0; j < count; ++j) {
          const double v = generator.nextUniform(c.low, c.high);
          storeElement(type, out, j, integer ? std::floor(v) : v);
        }
        break;
      }
      case ModelFile::ConstantKind::fill:
      case ModelFile::ConstantKind::sparse:
        if (type == MLMultiArrayDataType::float32) {
          std::fill_n(static_cast<float*>(out), count, static_cast<float>(c.value));
        } else {
          for (std::int64_t j = 0; j < count; ++j) storeElement(type, out, j, c.value);
        }
        for (const auto& [index, value] : c.entries)
          storeElement(type, out, static_cast<std::int64_t>(index), value);
        break;
      case ModelFile::ConstantKind::blob:
        break;
    }
  }
}

void ModelConstants::choosePackedWeights(const ModelGraph& graph) {
  const auto& nodes = graph.nodes();
  const auto& constants = graph.constants();
  const std::size_t valueCount = graph.valueCount();
  // A weight is packed when every op that reads it takes it packed, at the same extents,
  // and it is not an output. A made weight is packed where it is made; one from the file
  // is copied packed into memory of the model's own, which packWeights counts apart.
  std::vector<std::optional<ModelOp::PackableWeight>> offers(nodes.size()), wanted(valueCount);
  std::vector<bool> refused(valueCount, false), otherReader(valueCount, false),
      linearWeight(valueCount, false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    offers[i] = nodes[i].kernel->packableWeight();
    const auto& offer = offers[i];
    for (std::size_t j = 0; j < nodes[i].inputs.size(); ++j) {
      const auto v = nodes[i].inputs[j];
      if (nodes[i].name == "linear" && j == 1) {
        linearWeight[v] = true;
      } else {
        otherReader[v] = true;
      }
      if (!offer || offer->input != j ||
          (wanted[v] && (wanted[v]->n != offer->n || wanted[v]->k != offer->k))) {
        refused[v] = true;
        continue;
      }
      wanted[v] = offer;
    }
  }
  for (const auto& output : graph.outputs()) otherReader[output.value] = true;
  packedDepth_.assign(constants.size(), 0);
  std::size_t readElsewhere = 0, takenAsStored = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto v = constants[i].value;
    const bool blob = constants[i].data.kind == ModelFile::ConstantKind::blob;
    const auto& type = graph.type(v);
    const bool fits = wanted[v] && type.dataType == MLMultiArrayDataType::float32 &&
                      type.shape == std::vector<std::int64_t>{wanted[v]->n, wanted[v]->k};
    if (fits && !refused[v] && !otherReader[v]) {
      packedDepth_[i] = wanted[v]->k;
      continue;
    }
    // Why a weight from the file that linear layers read stays in the mapping.
    if (!blob || !linearWeight[v]) continue;
    if (otherReader[v]) {
      ++readElsewhere;
    } else {
      ++takenAsStored;
    }
  }
  if (readElsewhere) {
    notes_.push_back(std::to_string(readElsewhere) +
                     " weights from the file stay in the mapping: ops other than linear "
                     "layers read them");
  }
  if (takenAsStored) {
    notes_.push_back(std::to_string(takenAsStored) +
                     " weights from the file stay in the mapping: packing does not pay for "
                     "their products on this processor (" +
                     productInstructionSet() + ")");
  }
}

void ModelConstants::packWeights(ModelGraph& graph) {
  const auto& nodes = graph.nodes();
  const auto& constants = graph.constants();
  // The weights from the file are copied packed into one block of their own, of exactly
  // the bytes they take in the file: the file backs as much, so it is not counted towards
  // the memory limit. Without memory for it they stay in the mapping, as stored.
  std::size_t copies = 0, blobBytes = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (packedDepth_[i] == 0 || constants[i].data.kind != ModelFile::ConstantKind::blob) continue;
    copies += HugePageBlock::alignUp(constants[i].data.type.byteCount());
    blobBytes += constants[i].data.type.byteCount();
  }
  if (copies > 0) {
    std::size_t count = 0;
    blobCopies_ = HugePageBlock::allocate(copies);
    for (std::size_t i = 0; i < constants.size(); ++i) {
      if (packedDepth_[i] == 0 || constants[i].data.kind != ModelFile::ConstantKind::blob) continue;
      if (!blobCopies_) {
        packedDepth_[i] = 0;
        ++count;
        continue;
      }
      const std::int64_t k = packedDepth_[i];
      const std::int64_t n = constants[i].data.type.count() / k;
      auto* to = blobCopies_.get() + packedBlobBytes_;
      packPanels(static_cast<const float*>(constantPointers_[i]), n, k,
                 reinterpret_cast<float*>(to));
      constantPointers_[i] = to;
      packedBlobBytes_ += HugePageBlock::alignUp(constants[i].data.type.byteCount());
    }
    if (count) {
      notes_.push_back(std::to_string(count) + " weights from the file stay in the mapping: no " +
                       "memory for their packed copies (" + std::to_string(blobBytes) + " bytes)");
    }
  }
  std::vector<bool> packed(graph.valueCount(), false);
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const std::int64_t k = packedDepth_[i];
    if (k == 0) continue;
    const auto& c = constants[i].data;
    const std::int64_t n = c.type.count() / k;
    if (c.kind != ModelFile::ConstantKind::uniform && c.kind != ModelFile::ConstantKind::blob) {
      // Uniform weights were made in panels already, the file's copied so.
      auto* w = static_cast<float*>(const_cast<void*>(constantPointers_[i]));
      packPanels(w, n, k, w);
    }
    packed[constants[i].value] = true;
    ++weightsPacked_;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto offer = nodes[i].kernel->packableWeight();
    if (offer && packed[nodes[i].inputs[offer->input]])
      graph.replaceKernel(i, nodes[i].kernel->withPackedWeight());
  }
}

std::uint64_t ModelConstants::markRunAtLoad(const ModelGraph& graph, std::uint64_t budget) {
  // Only ops whose result depends on nothing but their inputs and that cannot fail on
  // their data: an op that can (an index out of range, an injected failure) keeps failing
  // in the prediction, as it would without this.
  static const std::set<std::string> kinds = {"linear",   "matmul", "transpose", "reshape",
                                              "identity", "slice",  "concat",    "pad",
                                              "add",      "sub",    "mul"};
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  atLoad_.assign(nodes.size(), false);
  madeAtLoad_.assign(valueCount, false);
  kept_.assign(valueCount, false);
  keptBytes_ = 0;
  std::uint64_t bytes = 0, scratch = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (node.inputs.empty() || !kinds.count(node.name)) continue;
    const bool constant = std::all_of(node.inputs.begin(), node.inputs.end(), [&](std::uint32_t v) {
      return graph.origin(v) == ModelGraph::Origin::constant || madeAtLoad_[v];
    });
    if (!constant) continue;
    std::uint64_t made = 0;
    for (auto v : node.outputs) made += HugePageBlock::alignUp(graph.type(v).byteCount());
    const std::uint64_t widest =
        std::max<std::uint64_t>(scratch, HugePageBlock::alignUp(node.scratchBytes));
    if (bytes + made + widest > budget) continue;
    atLoad_[i] = true;
    for (auto v : node.outputs) madeAtLoad_[v] = true;
    bytes += made;
    scratch = widest;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (atLoad_[i]) continue;
    for (auto v : nodes[i].inputs) kept_[v] = madeAtLoad_[v];
  }
  for (const auto& output : graph.outputs()) kept_[output.value] = madeAtLoad_[output.value];
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (kept_[v]) keptBytes_ += HugePageBlock::alignUp(graph.type(v).byteCount());
  }
  return bytes ? bytes + scratch : 0;
}

void ModelConstants::runAtLoad(const ModelGraph& graph) {
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  keptPointers_.assign(valueCount, nullptr);
  if (keptBytes_ == 0) return;
  keptMemory_ = HugePageBlock::require(keptBytes_);
  std::size_t offset = 0;
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (!kept_[v]) continue;
    keptPointers_[v] = keptMemory_.get() + offset;
    offset += HugePageBlock::alignUp(graph.type(v).byteCount());
  }
  // The values only other ops of the load read live until their last such reader.
  std::vector<std::size_t> lastReader(valueCount, 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad_[i]) continue;
    for (auto v : nodes[i].inputs) lastReader[v] = i;
  }
  std::map<std::uint32_t, HugePageBlock> passing;
  auto pointer = [&](std::uint32_t v) -> void* {
    if (graph.origin(v) == ModelGraph::Origin::constant)
      return const_cast<void*>(constantPointers_[graph.originIndex(v)]);
    if (kept_[v]) return const_cast<void*>(keptPointers_[v]);
    return passing.at(v).get();
  };
  std::vector<const void*> inputs;
  std::vector<void*> outputs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad_[i]) continue;
    const auto& node = nodes[i];
    for (auto v : node.outputs) {
      if (!kept_[v]) {
        passing[v] = HugePageBlock::require(graph.type(v).byteCount());
      }
    }
    inputs.clear();
    outputs.clear();
    for (auto v : node.inputs) inputs.push_back(pointer(v));
    for (auto v : node.outputs) outputs.push_back(pointer(v));
    HugePageBlock scratch;
    if (node.scratchBytes) scratch = HugePageBlock::require(node.scratchBytes);
    node.kernel->run(OpRun{inputs.data(), outputs.data(), scratch.get(), 0});
    for (auto v : node.inputs) {
      if (lastReader[v] == i) passing.erase(v);
    }
  }
}

}  // namespace platform
