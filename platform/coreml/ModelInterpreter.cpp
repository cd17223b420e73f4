#include "platform/coreml/ModelInterpreter.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/BlasThreads.hpp"
#include "platform/coreml/HugePageBlock.hpp"
#include "platform/coreml/MatrixProduct.hpp"
#include "platform/coreml/ParallelFor.hpp"
#include "platform/coreml/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>

namespace platform {
namespace {

constexpr const char* kDomain = "com.apple.CoreML";
constexpr std::size_t kAlign = 64;

[[noreturn]] void fail(const std::string& why) {
  throw Error(kDomain, 0, why);
}

std::size_t alignUp(std::size_t n) {
  return (n + kAlign - 1) / kAlign * kAlign;
}

HugePageBlock allocateBlock(std::size_t bytes) {
  auto block = HugePageBlock::allocate(bytes);
  if (!block) fail("out of memory for " + std::to_string(bytes) + " bytes");
  return block;
}

template <typename E>
void walkArray(const MLMultiArray& array, const void* from, void* to, bool intoArray) {
  static const std::vector<std::int64_t> zeros(kMaxRank, 0);
  E* base = array.data<E>();
  if (intoArray) {
    const E* in = static_cast<const E*>(from);
    walk2(array.shape(), array.strides(), zeros,
          [&](std::int64_t i, std::int64_t at, std::int64_t) { base[at] = in[i]; });
  } else {
    E* out = static_cast<E*>(to);
    walk2(array.shape(), array.strides(), zeros,
          [&](std::int64_t i, std::int64_t at, std::int64_t) { out[i] = base[at]; });
  }
}

// Copies between an array (any strides) and contiguous row-major memory.
void transfer(const MLMultiArray& array, const void* from, void* to, bool intoArray) {
  const std::size_t size = byteSize(array.dataType());
  if (array.isContiguous()) {
    const auto bytes = static_cast<std::size_t>(array.count()) * size;
    if (intoArray) {
      std::memmove(array.dataPointer(), from, bytes);
    } else {
      std::memcpy(to, array.dataPointer(), bytes);
    }
    return;
  }
  switch (size) {
    case 2:
      return walkArray<std::uint16_t>(array, from, to, intoArray);
    case 4:
      return walkArray<std::uint32_t>(array, from, to, intoArray);
    default:
      return walkArray<std::uint64_t>(array, from, to, intoArray);
  }
}

// The outputs of one prediction, by the model's output names.
class Outputs final : public MLFeatureProvider {
 public:
  Outputs(std::shared_ptr<const std::vector<std::string>> names,
          std::vector<std::shared_ptr<MLMultiArray>> arrays)
      : names_(std::move(names)), arrays_(std::move(arrays)) {}
  std::set<std::string> featureNames() const override { return {names_->begin(), names_->end()}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    for (std::size_t i = 0; i < names_->size(); ++i) {
      if ((*names_)[i] == name) return MLFeatureValue::withMultiArray(arrays_[i]);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<std::shared_ptr<MLMultiArray>> arrays_;
};

// The rows each stage of a chain of convolutions holds and makes, band after band of the
// last stage's output rows [begin, end). A stage but the last holds rows [first, last) of
// its output after a band, of which it made [made, last) in that band; before, it held
// rows from `previousFirst` on, and keeps those from `first` on.
class BandWalk {
 public:
  struct Rows {
    std::int64_t first = 0, last = 0, made = 0, previousFirst = 0;
  };

  BandWalk(const std::vector<const RowBandKernel*>& stages, std::int64_t bandRows,
           std::int64_t begin, std::int64_t end)
      : stages_(stages),
        bandRows_(bandRows),
        begin_(begin),
        end_(end),
        rows_(stages.size()),
        needed_(stages.size()) {}

  // Moves on to the next band; false after the last.
  bool next() {
    if (begin_ >= end_) return false;
    const std::size_t n = stages_.size();
    needed_[n - 1] = {begin_, std::min(begin_ + bandRows_, end_)};
    for (std::size_t k = n - 1; k > 0; --k)
      needed_[k - 1] = stages_[k]->inputRows(needed_[k].first, needed_[k].second);
    for (std::size_t k = 0; k < n; ++k) {
      auto& r = rows_[k];
      const auto [first, last] = needed_[k];
      r.previousFirst = r.first;
      if (k + 1 == n || first >= r.last) {
        r.first = r.made = first;
      } else {
        r.first = first;
        r.made = r.last;
      }
      r.last = last;
    }
    begin_ = needed_[n - 1].second;
    return true;
  }
  const Rows& rows(std::size_t stage) const { return rows_[stage]; }

 private:
  const std::vector<const RowBandKernel*>& stages_;
  std::int64_t bandRows_;
  std::int64_t begin_, end_;
  std::vector<Rows> rows_;
  std::vector<std::pair<std::int64_t, std::int64_t>> needed_;
};

}  // namespace

struct ModelInterpreter::Arena {
  HugePageBlock memory;
  std::vector<void*> values;  // by value id
  std::vector<const void*> nodeInputs;
  std::vector<void*> nodeOutputs;
  std::vector<void*> scratch;  // by node
};

class ModelInterpreter::Lease {
 public:
  explicit Lease(ModelInterpreter& model) : model_(model) {
    {
      std::lock_guard lock(model_.poolMutex_);
      if (!model_.pool_.empty()) {
        arena_ = std::move(model_.pool_.back());
        model_.pool_.pop_back();
      }
    }
    if (!arena_) arena_ = model_.makeArena();
  }
  ~Lease() {
    std::lock_guard lock(model_.poolMutex_);
    model_.pool_.push_back(std::move(arena_));
  }
  Arena& arena() { return *arena_; }

 private:
  ModelInterpreter& model_;
  std::unique_ptr<Arena> arena_;
};

std::unique_ptr<ModelInterpreter> ModelInterpreter::fromBytes(const std::uint8_t* bytes,
                                                              std::size_t size,
                                                              std::shared_ptr<const void> keepAlive,
                                                              std::uint64_t memoryLimit,
                                                              std::size_t bandBytes) {
  auto file = ModelFile::decode(bytes, size);
  auto graph = ModelGraph::fromFile(file);
  return std::make_unique<ModelInterpreter>(std::move(graph), bytes + file.blobAreaOffset,
                                            std::move(keepAlive), memoryLimit, bandBytes);
}

ModelInterpreter::ModelInterpreter(ModelGraph graph, const std::uint8_t* blobArea,
                                   std::shared_ptr<const void> keepAlive, std::uint64_t memoryLimit,
                                   std::size_t bandBytes)
    : graph_(std::move(graph)), keepAlive_(std::move(keepAlive)), bandBytes_(bandBytes) {
  limitBlasThreads();
  for (const auto& input : graph_.inputs()) {
    const auto& type = graph_.type(input.value);
    description_.inputDescriptionsByName[input.name] = {input.name, type.dataType, type.shape};
  }
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& output : graph_.outputs()) {
    const auto& type = graph_.type(output.value);
    description_.outputDescriptionsByName[output.name] = {output.name, type.dataType, type.shape};
    names->push_back(output.name);
  }
  outputNames_ = std::move(names);
  // Ops over constants run at load, in order, as long as what they make fits the limit
  // beside the constants and the arena every op would take; the others run in each
  // prediction. Should the arena the kept ones leave not fit beside them after all, every
  // op runs in each prediction.
  markRunAtLoad(0);
  plan();
  const std::uint64_t fixed = graph_.compactConstantBytes() + arenaBytes_;
  std::uint64_t folding = markRunAtLoad(memoryLimit > fixed ? memoryLimit - fixed : 0);
  if (folding > 0) plan();
  if (folding > 0 && graph_.compactConstantBytes() + arenaBytes_ + folding > memoryLimit) {
    atLoad_.assign(atLoad_.size(), false);
    madeAtLoad_.assign(madeAtLoad_.size(), false);
    kept_.assign(kept_.size(), false);
    keptBytes_ = 0;
    folding = 0;
    plan();
  }
  // Running the ops at load takes all their values at most, the kept ones among them.
  const std::uint64_t needed = graph_.compactConstantBytes() + arenaBytes_ + folding;
  if (needed > memoryLimit) {
    fail("the model needs " + std::to_string(needed) + " bytes of memory, more than the limit of " +
         std::to_string(memoryLimit));
  }
  choosePackedWeights();
  makeConstants(blobArea);
  packWeights();
  runAtLoad();
  pool_.push_back(makeArena());
}

ModelInterpreter::~ModelInterpreter() = default;

void ModelInterpreter::makeConstants(const std::uint8_t* blobArea) {
  const auto& constants = graph_.constants();
  std::vector<std::size_t> offsets(constants.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (constants[i].data.kind == ModelFile::ConstantKind::blob) continue;
    offsets[i] = total;
    total += alignUp(constants[i].data.type.byteCount());
  }
  constantMemory_ = allocateBlock(total);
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

void ModelInterpreter::choosePackedWeights() {
  const auto& nodes = graph_.nodes();
  const auto& constants = graph_.constants();
  const std::size_t valueCount = graph_.valueCount();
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
  for (const auto& output : graph_.outputs()) otherReader[output.value] = true;
  packedDepth_.assign(constants.size(), 0);
  std::size_t readElsewhere = 0, takenAsStored = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto v = constants[i].value;
    const bool blob = constants[i].data.kind == ModelFile::ConstantKind::blob;
    const auto& type = graph_.type(v);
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

void ModelInterpreter::packWeights() {
  const auto& nodes = graph_.nodes();
  const auto& constants = graph_.constants();
  // The weights from the file are copied packed into one block of their own, of exactly
  // the bytes they take in the file: the file backs as much, so it is not counted towards
  // the memory limit. Without memory for it they stay in the mapping, as stored.
  std::size_t copies = 0, blobBytes = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (packedDepth_[i] == 0 || constants[i].data.kind != ModelFile::ConstantKind::blob) continue;
    copies += alignUp(constants[i].data.type.byteCount());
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
      packedBlobBytes_ += alignUp(constants[i].data.type.byteCount());
    }
    if (count) {
      notes_.push_back(std::to_string(count) + " weights from the file stay in the mapping: no " +
                       "memory for their packed copies (" + std::to_string(blobBytes) + " bytes)");
    }
  }
  std::vector<bool> packed(graph_.valueCount(), false);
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
      graph_.replaceKernel(i, nodes[i].kernel->withPackedWeight());
  }
}

std::uint64_t ModelInterpreter::markRunAtLoad(std::uint64_t budget) {
  // Only ops whose result depends on nothing but their inputs and that cannot fail on
  // their data: an op that can (an index out of range, an injected failure) keeps failing
  // in the prediction, as it would without this.
  static const std::set<std::string> kinds = {"linear",   "matmul", "transpose", "reshape",
                                              "identity", "slice",  "concat",    "pad",
                                              "add",      "sub",    "mul"};
  const auto& nodes = graph_.nodes();
  const std::size_t valueCount = graph_.valueCount();
  atLoad_.assign(nodes.size(), false);
  madeAtLoad_.assign(valueCount, false);
  kept_.assign(valueCount, false);
  keptBytes_ = 0;
  std::uint64_t bytes = 0, scratch = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (node.inputs.empty() || !kinds.count(node.name)) continue;
    const bool constant = std::all_of(node.inputs.begin(), node.inputs.end(), [&](std::uint32_t v) {
      return graph_.origin(v) == ModelGraph::Origin::constant || madeAtLoad_[v];
    });
    if (!constant) continue;
    std::uint64_t made = 0;
    for (auto v : node.outputs) made += alignUp(graph_.type(v).byteCount());
    const std::uint64_t widest = std::max<std::uint64_t>(scratch, alignUp(node.scratchBytes));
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
  for (const auto& output : graph_.outputs()) kept_[output.value] = madeAtLoad_[output.value];
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (kept_[v]) keptBytes_ += alignUp(graph_.type(v).byteCount());
  }
  return bytes ? bytes + scratch : 0;
}

void ModelInterpreter::runAtLoad() {
  const auto& nodes = graph_.nodes();
  const std::size_t valueCount = graph_.valueCount();
  keptPointers_.assign(valueCount, nullptr);
  if (keptBytes_ == 0) return;
  keptMemory_ = allocateBlock(keptBytes_);
  std::size_t offset = 0;
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (!kept_[v]) continue;
    keptPointers_[v] = keptMemory_.get() + offset;
    offset += alignUp(graph_.type(v).byteCount());
  }
  // The values only other ops of the load read live until their last such reader.
  std::vector<std::size_t> lastReader(valueCount, 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad_[i]) continue;
    for (auto v : nodes[i].inputs) lastReader[v] = i;
  }
  std::map<std::uint32_t, HugePageBlock> passing;
  auto pointer = [&](std::uint32_t v) -> void* {
    if (graph_.origin(v) == ModelGraph::Origin::constant)
      return const_cast<void*>(constantPointers_[graph_.originIndex(v)]);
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
        passing[v] = allocateBlock(graph_.type(v).byteCount());
      }
    }
    inputs.clear();
    outputs.clear();
    for (auto v : node.inputs) inputs.push_back(pointer(v));
    for (auto v : node.outputs) outputs.push_back(pointer(v));
    HugePageBlock scratch;
    if (node.scratchBytes) scratch = allocateBlock(node.scratchBytes);
    node.kernel->run(OpRun{inputs.data(), outputs.data(), scratch.get(), 0});
    for (auto v : node.inputs) {
      if (lastReader[v] == i) passing.erase(v);
    }
  }
}

void ModelInterpreter::plan() {
  // Steps: 0 defines the inputs, step i + 1 runs node i. A value is released after the
  // step of its last reader; outputs of the model are never released. A node's outputs
  // and scratch are placed before its inputs are released, so they never overlap them
  // unless the output shares the input's memory on purpose.
  planChains();
  const std::vector<std::size_t> storageEnd = shareStorage(lastUses());
  std::vector<Block> blocks;
  std::size_t end = placeInStepOrder(storageEnd, blocks);
  // Placing each block as it comes can leave holes no later block fits; placing the
  // largest first (the longest-lived among equals), each at the lowest offset free
  // through its whole life, often packs tighter. The smaller of the two plans is kept.
  end = std::min(end, packLargestFirst(blocks, end));
  for (std::uint32_t v = 0; v < graph_.valueCount(); ++v)
    valueOffsets_[v] = valueOffsets_[storageOf_[v]];
  arenaBytes_ = end;
  indexOperands();
}

std::vector<std::size_t> ModelInterpreter::lastUses() const {
  const auto& nodes = graph_.nodes();
  const std::size_t finalStep = nodes.size() + 1;
  const std::size_t valueCount = graph_.valueCount();
  std::vector<std::size_t> lastUse(valueCount, 0);
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (graph_.origin(v) == ModelGraph::Origin::op) lastUse[v] = graph_.originIndex(v) + 1;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (auto v : nodes[i].inputs) lastUse[v] = std::max(lastUse[v], i + 1);
  }
  for (const auto& output : graph_.outputs()) lastUse[output.value] = finalStep;
  // A chain runs at the step of its last node and reads its inputs then.
  for (const auto& chain : chains_) {
    for (std::size_t i = chain.stages.front(); i <= chain.lastNode; ++i) {
      for (auto v : nodes[i].inputs) {
        if (!inChain_[v]) lastUse[v] = std::max(lastUse[v], chain.lastNode + 1);
      }
    }
  }
  return lastUse;
}

std::vector<std::size_t> ModelInterpreter::shareStorage(const std::vector<std::size_t>& lastUse) {
  // Some outputs take the memory of another value, which then lives as long as the last
  // reader of any value in it: a view's output (reshape, identity) that of the value it
  // views, and an element-wise op's output that of an input of its type and shape that
  // nothing reads after the op. Never that of a model input or a constant: those are read
  // again by the next prediction or are not the arena's.
  const auto& nodes = graph_.nodes();
  const std::size_t valueCount = graph_.valueCount();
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
    if (chainOf_[i] >= 0 || atLoad_[i]) continue;
    if ((node.name == "reshape" || node.name == "identity") && node.inputs.size() == 1 &&
        node.outputs.size() == 1) {
      viewNodes_[i] = true;
      share(node.outputs[0], storageOf_[node.inputs[0]]);
      continue;
    }
    if (!node.elementwise) continue;
    const std::uint32_t out = node.outputs[0];
    const auto& type = graph_.type(out);
    for (auto v : node.inputs) {
      const std::uint32_t storage = storageOf_[v];
      const auto& inputType = graph_.type(v);
      if (graph_.origin(storage) != ModelGraph::Origin::op || madeAtLoad_[storage] ||
          storageEnd[storage] > i + 1)
        continue;
      if (inputType.dataType != type.dataType || inputType.shape != type.shape) continue;
      // Another input in the same memory must read it element for element too.
      const bool aligned =
          std::all_of(node.inputs.begin(), node.inputs.end(), [&](std::uint32_t other) {
            return storageOf_[other] != storage || graph_.type(other).shape == type.shape;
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
    bytes = alignUp(std::max<std::size_t>(bytes, 1));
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
    bytes = alignUp(std::max<std::size_t>(bytes, 1));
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

std::size_t ModelInterpreter::placeInStepOrder(const std::vector<std::size_t>& storageEnd,
                                               std::vector<Block>& blocks) {
  const auto& nodes = graph_.nodes();
  const std::size_t finalStep = nodes.size() + 1;
  const std::size_t valueCount = graph_.valueCount();
  std::vector<std::vector<std::uint32_t>> releasedAt(finalStep + 1);
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (graph_.origin(v) != ModelGraph::Origin::constant && !madeAtLoad_[v] && storageOf_[v] == v &&
        !inChain_[v]) {
      releasedAt[storageEnd[v]].push_back(v);
    }
  }
  FirstFitPlacer placer;
  valueOffsets_.assign(valueCount, 0);
  scratchOffsets_.assign(nodes.size(), 0);
  auto releaseStep = [&](std::size_t step) {
    for (auto v : releasedAt[step]) placer.release(valueOffsets_[v], graph_.type(v).byteCount());
  };
  // Every block with the steps it lives through, for the second placement.
  for (const auto& input : graph_.inputs()) {
    valueOffsets_[input.value] = placer.allocate(graph_.type(input.value).byteCount());
    blocks.push_back({graph_.type(input.value).byteCount(), 0, storageEnd[input.value],
                      &valueOffsets_[input.value]});
  }
  releaseStep(0);
  scratchBytes_.assign(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (atLoad_[i]) {
      releaseStep(i + 1);
      continue;
    }
    const std::int32_t chain = chainOf_[i];
    if (chain < 0) scratchBytes_[i] = nodes[i].scratchBytes;
    if (chain >= 0 && chains_[chain].lastNode == i) scratchBytes_[i] = chains_[chain].scratchBytes;
    for (auto v : nodes[i].outputs) {
      if (inChain_[v]) continue;
      if (storageOf_[v] != v) continue;
      valueOffsets_[v] = placer.allocate(graph_.type(v).byteCount());
      blocks.push_back({graph_.type(v).byteCount(), i + 1, storageEnd[v], &valueOffsets_[v]});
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

void ModelInterpreter::indexOperands() {
  nodeInputStart_.clear();
  nodeOutputStart_.clear();
  std::size_t in = 0;
  std::size_t out = 0;
  for (const auto& node : graph_.nodes()) {
    nodeInputStart_.push_back(in);
    nodeOutputStart_.push_back(out);
    in += node.inputs.size();
    out += node.outputs.size();
  }
  nodeInputStart_.push_back(in);
  nodeOutputStart_.push_back(out);
}

std::size_t ModelInterpreter::packLargestFirst(std::vector<Block>& blocks, std::size_t bound) {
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
    const std::size_t bytes = alignUp(std::max<std::size_t>(block.bytes, 1));
    taken.clear();
    for (std::size_t other : placed) {
      const Block& o = blocks[other];
      if (o.first <= block.last && block.first <= o.last) {
        taken.emplace_back(offsets[other],
                           offsets[other] + alignUp(std::max<std::size_t>(o.bytes, 1)));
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

void ModelInterpreter::planChains() {
  // A chain starts at a convolution and goes on through each next node that reads the
  // value before it as its data, when nothing else reads that value and it is no output
  // of the model: an activation, or another convolution.
  const auto& nodes = graph_.nodes();
  const std::size_t valueCount = graph_.valueCount();
  std::vector<std::uint32_t> readers(valueCount, 0);
  for (const auto& node : nodes) {
    for (auto v : node.inputs) ++readers[v];
  }
  for (const auto& output : graph_.outputs()) ++readers[output.value];
  chains_.clear();
  chainOf_.assign(nodes.size(), -1);
  inChain_.assign(valueCount, false);
  for (std::size_t i = 0; i < nodes.size();) {
    const RowBandKernel* first = nodes[i].kernel->rowBands();
    if (!first || atLoad_[i]) {
      ++i;
      continue;
    }
    BandChain chain;
    chain.stages = {i};
    chain.kernels = {first};
    chain.activations.emplace_back();
    std::size_t last = i;
    for (; last + 1 < nodes.size(); ++last) {
      const auto& next = nodes[last + 1];
      const std::uint32_t value = nodes[last].outputs[0];
      if (readers[value] != 1 || next.inputs.empty() || next.inputs[0] != value) break;
      if (next.kernel->spans() && next.inputs.size() == 1) {
        chain.activations.back().push_back(last + 1);
      } else if (const RowBandKernel* kernel = next.kernel->rowBands()) {
        chain.stages.push_back(last + 1);
        chain.kernels.push_back(kernel);
        chain.activations.emplace_back();
      } else {
        break;
      }
    }
    chain.lastNode = last;
    chain.input = nodes[i].inputs[0];
    chain.output = nodes[last].outputs[0];
    if (chain.stages.size() >= 2 && planBands(chain)) {
      for (std::size_t j = i; j <= last; ++j) {
        chainOf_[j] = static_cast<std::int32_t>(chains_.size());
        if (j < last) inChain_[nodes[j].outputs[0]] = true;
      }
      chains_.push_back(std::move(chain));
    }
    i = last + 1;
  }
}

bool ModelInterpreter::planBands(BandChain& chain) const {
  const std::size_t n = chain.kernels.size();
  const std::int64_t rowsOut = chain.kernels.back()->geometry().rowsOut;
  // The values inside the chain, which banding spares.
  std::size_t whole = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const auto g = chain.kernels[k]->geometry();
    whole +=
        static_cast<std::size_t>(g.batch * g.channelsOut * g.rowsOut * g.widthOut) * sizeof(float);
  }
  if (whole <= bandBytes_) return false;
  // The output rows are split into one segment per thread, each run band after band on
  // its own thread with buffers of its own; fewer when bands of one row would not fit.
  // The buffers and the largest convolution scratch of a segment in bands of `rows` rows.
  auto layout = [&](std::int64_t rows, BandChain& into) {
    std::vector<std::int64_t> capacity(n - 1, 0), widest(n, 0);
    for (std::int64_t segment = 0; segment < chain.segments; ++segment) {
      const auto [begin, end] = segmentRows(chain, segment);
      BandWalk walk(chain.kernels, rows, begin, end);
      while (walk.next()) {
        for (std::size_t k = 0; k < n; ++k) {
          const auto& r = walk.rows(k);
          if (k + 1 < n) capacity[k] = std::max(capacity[k], r.last - r.first);
          widest[k] = std::max(widest[k], r.last - r.made);
        }
      }
    }
    std::size_t bytes = 0;
    into.bufferOffsets.clear();
    for (std::size_t k = 0; k + 1 < n; ++k) {
      const auto g = chain.kernels[k]->geometry();
      into.bufferOffsets.push_back(bytes);
      bytes += alignUp(static_cast<std::size_t>(capacity[k] * g.channelsOut * g.widthOut) *
                       sizeof(float));
    }
    std::size_t convolution = 0;
    for (std::size_t k = 0; k < n; ++k)
      convolution = std::max(convolution, chain.kernels[k]->bandScratchBytes(widest[k]));
    into.convolutionScratchOffset = bytes;
    into.capacity = std::move(capacity);
    into.bandRows = rows;
    into.segmentBytes = bytes + alignUp(convolution);
    into.scratchBytes = into.segmentBytes * static_cast<std::size_t>(chain.segments);
    return into.scratchBytes;
  };
  BandChain probe = chain;
  chain.segments = std::min<std::int64_t>(runtimeThreads(), rowsOut);
  while (chain.segments > 1 && layout(1, probe) > bandBytes_) --chain.segments;
  // The most rows whose buffers fit the budget (at least one); the bytes grow with the rows.
  std::int64_t low = 1;
  std::int64_t high = (rowsOut + chain.segments - 1) / chain.segments;
  while (low < high) {
    const std::int64_t middle = low + (high - low + 1) / 2;
    if (layout(middle, probe) <= bandBytes_) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  layout(low, chain);
  return chain.scratchBytes < whole;
}

std::pair<std::int64_t, std::int64_t> ModelInterpreter::segmentRows(const BandChain& chain,
                                                                    std::int64_t segment) {
  const std::int64_t rowsOut = chain.kernels.back()->geometry().rowsOut;
  return {rowsOut * segment / chain.segments, rowsOut * (segment + 1) / chain.segments};
}

void ModelInterpreter::runChain(const BandChain& chain, Arena& arena) const {
  auto* scratch = static_cast<std::uint8_t*>(arena.scratch[chain.lastNode]);
  if (chain.segments == 1) return runSegment(chain, arena, 0, scratch);
  // Each segment's products run single-threaded, side by side.
  SerialBlasScope serial;
  parallelForCatching(chain.segments, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t segment = first; segment < last; ++segment) {
      runSegment(chain, arena, segment,
                 scratch + static_cast<std::size_t>(segment) * chain.segmentBytes);
    }
  });
}

void ModelInterpreter::runSegment(const BandChain& chain, Arena& arena, std::int64_t segment,
                                  std::uint8_t* scratch) const {
  const auto& nodes = graph_.nodes();
  const std::size_t n = chain.kernels.size();
  void* convolutionScratch = scratch + chain.convolutionScratchOffset;
  const auto* input = static_cast<const float*>(arena.values[chain.input]);
  auto* output = static_cast<float*>(arena.values[chain.output]);
  const auto front = chain.kernels.front()->geometry();
  const auto back = chain.kernels.back()->geometry();
  const auto [begin, end] = segmentRows(chain, segment);
  for (std::int64_t b = 0; b < front.batch; ++b) {
    BandWalk walk(chain.kernels, chain.bandRows, begin, end);
    while (walk.next()) {
      for (std::size_t k = 0; k < n; ++k) {
        const auto g = chain.kernels[k]->geometry();
        const auto& rows = walk.rows(k);
        RowBandKernel::Band in{input + b * front.channelsIn * front.rowsIn * front.widthIn, 0,
                               front.rowsIn * front.widthIn};
        if (k > 0) {
          in = {reinterpret_cast<const float*>(scratch + chain.bufferOffsets[k - 1]),
                walk.rows(k - 1).first, chain.capacity[k - 1] * g.widthIn};
        }
        float* out = nullptr;
        std::int64_t stride = 0;
        if (k + 1 == n) {
          stride = back.rowsOut * back.widthOut;
          out = output + b * back.channelsOut * stride + rows.made * g.widthOut;
        } else {
          // Keep the rows the next stage reads again at the front of the buffer.
          auto* buffer = reinterpret_cast<float*>(scratch + chain.bufferOffsets[k]);
          stride = chain.capacity[k] * g.widthOut;
          const std::int64_t kept = (rows.made - rows.first) * g.widthOut;
          const std::int64_t dropped = (rows.first - rows.previousFirst) * g.widthOut;
          if (kept > 0 && dropped > 0) {
            for (std::int64_t c = 0; c < g.channelsOut; ++c) {
              std::memmove(buffer + c * stride, buffer + c * stride + dropped,
                           static_cast<std::size_t>(kept) * sizeof(float));
            }
          }
          out = buffer + kept;
        }
        if (rows.last == rows.made) continue;
        const std::size_t node = chain.stages[k];
        chain.kernels[k]->runBand(arena.nodeInputs.data() + nodeInputStart_[node], in, out, stride,
                                  rows.made, rows.last, convolutionScratch);
        const std::int64_t count = (rows.last - rows.made) * g.widthOut;
        for (auto activation : chain.activations[k]) {
          const SpanKernel* span = nodes[activation].kernel->spans();
          parallelFor(g.channelsOut, std::max<std::int64_t>(1, (std::int64_t{1} << 15) / count),
                      [&](std::int64_t first, std::int64_t last) {
                        for (std::int64_t c = first; c < last; ++c)
                          span->mapSpan(out + c * stride, out + c * stride, count);
                      });
        }
      }
    }
  }
}

std::unique_ptr<ModelInterpreter::Arena> ModelInterpreter::makeArena() const {
  auto arena = std::make_unique<Arena>();
  arena->memory = allocateBlock(arenaBytes_);
  std::uint8_t* base = arena->memory.get();
  arena->values.resize(graph_.valueCount());
  for (std::uint32_t v = 0; v < graph_.valueCount(); ++v) {
    const std::uint32_t storage = storageOf_[v];
    arena->values[v] = inChain_[v]      ? nullptr
                       : madeAtLoad_[v] ? const_cast<void*>(keptPointers_[v])
                       : storage != v   ? arena->values[storage]
                       : graph_.origin(v) == ModelGraph::Origin::constant
                           ? const_cast<void*>(constantPointers_[graph_.originIndex(v)])
                           : base + valueOffsets_[v];
  }
  const auto& nodes = graph_.nodes();
  arena->nodeInputs.reserve(nodeInputStart_.back());
  arena->nodeOutputs.reserve(nodeOutputStart_.back());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (auto v : nodes[i].inputs) arena->nodeInputs.push_back(arena->values[v]);
    for (auto v : nodes[i].outputs) arena->nodeOutputs.push_back(arena->values[v]);
    arena->scratch.push_back(scratchBytes_[i] ? base + scratchOffsets_[i] : nullptr);
  }
  return arena;
}

std::shared_ptr<MLFeatureProvider> ModelInterpreter::predict(const MLFeatureProvider& inputs,
                                                             const MLPredictionOptions& options) {
  for (const auto& output : graph_.outputs()) {
    auto backing = options.outputBackings.find(output.name);
    if (backing == options.outputBackings.end() || !backing->second) continue;
    const auto& array = backing->second;
    const auto& type = graph_.type(output.value);
    if (array->dataType() != type.dataType || !sameExtents(array->shape(), type.shape)) {
      fail("Output backing for " + output.name + " is " + std::string(describe(array->dataType())) +
           " " + shapeText(array->shape()) + ", the model gives " + typeText(type));
    }
  }
  const std::uint64_t call = predictions_.fetch_add(1) + 1;
  Lease lease(*this);
  Arena& arena = lease.arena();

  for (const auto& input : graph_.inputs()) {
    const auto value = inputs.featureValue(input.name);
    if (!value) fail("Required input feature not passed to neural network: " + input.name);
    const auto& array = value->multiArrayValue();
    if (!array) fail("Input feature " + input.name + " is not a multi-array");
    const auto& type = graph_.type(input.value);
    if (array->dataType() != type.dataType || array->shape() != type.shape) {
      fail("Input feature " + input.name + " is " + std::string(describe(array->dataType())) + " " +
           shapeText(array->shape()) + ", expected " + typeText(type));
    }
    transfer(*array, nullptr, arena.values[input.value], false);
  }

  const auto& nodes = graph_.nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (viewNodes_[i] || atLoad_[i]) continue;
    if (const std::int32_t chain = chainOf_[i]; chain >= 0) {
      if (chains_[chain].lastNode == i) runChain(chains_[chain], arena);
      continue;
    }
    nodes[i].kernel->run(OpRun{arena.nodeInputs.data() + nodeInputStart_[i],
                               arena.nodeOutputs.data() + nodeOutputStart_[i], arena.scratch[i],
                               call});
  }

  // Every op has run: only now are backings (which may be inputs) written.
  std::vector<std::shared_ptr<MLMultiArray>> results;
  results.reserve(graph_.outputs().size());
  for (const auto& output : graph_.outputs()) {
    const auto& type = graph_.type(output.value);
    const void* source = arena.values[output.value];
    auto backing = options.outputBackings.find(output.name);
    if (backing != options.outputBackings.end() && backing->second) {
      const auto& array = backing->second;
      transfer(*array, source, nullptr, true);
      results.push_back(array);
    } else {
      auto array = MLMultiArray::make(type.shape, type.dataType);
      std::memcpy(array->dataPointer(), source, type.byteCount());
      results.push_back(std::move(array));
    }
  }
  return std::make_shared<Outputs>(outputNames_, std::move(results));
}

}  // namespace platform
