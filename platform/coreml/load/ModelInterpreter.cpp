/*
 * Builds an interpreter from bytes in memory or from a mapped file, planning its arena and loading
 * its constants in the constructor, then serves predictions. A prediction leases an Arena from a
 * mutex-guarded pool, copies the inputs in, runs every node that is neither a view nor ran at
 * load, then copies the outputs out. An Arena is one planned block plus pointer tables built once
 * in makeArena from MemoryPlan and ModelConstants, so predict only indexes them. Errors are
 * platform::Error in one domain: code 0 for unfit input or a model over its limit, kStopped for a
 * stop.
 */
#include "platform/coreml/load/ModelInterpreter.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/PrintableText.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/file/MappedFile.hpp"

#include <cstring>
#include <set>
#include <string>

namespace platform {
namespace {

constexpr const char* kDomain = "com.apple.CoreML";

[[noreturn]] void fail(const std::string& why) {
  throw Error(kDomain, 0, why);
}

// Called before each op a prediction runs, so a stop takes effect between two ops, never inside
// one.
void failWhenStopped(const std::stop_token& stopToken, const char* what) {
  if (stopToken.stop_requested())
    throw Error(kDomain, Error::kStopped, std::string(what) + " was stopped");
}

// Elements move as unsigned integers of their byte width, so their bits pass unchanged whatever
// the data type; i is the row-major index in the contiguous memory and at the element's offset by
// the array's strides.
template <typename E>
void walkArray(const MLMultiArray& array, const void* from, void* to, bool intoArray) {
  // Static and kMaxRank long, so one all-zero stride list serves as walk2's unused third operand
  // for an array of any rank.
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
  // Dispatches on the element's byte width: 2 and 4 bytes have their own walks, and every other
  // width goes through the 8-byte walk.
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
  // A linear search of the output names; the first matching name gives its array, an unknown name
  // gives nullopt.
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    for (std::size_t i = 0; i < names_->size(); ++i) {
      if ((*names_)[i] == name) return MLFeatureValue::withMultiArray(arrays_[i]);
    }
    return std::nullopt;
  }

 private:
  // Shared with the model's outputNames_, so each prediction's result holds a pointer rather than
  // its own list of names.
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<std::shared_ptr<MLMultiArray>> arrays_;
};

}  // namespace

// One prediction's working memory. values holds, by value id, null inside a band chain, the
// constant's memory, or a place in memory. nodeInputs and nodeOutputs are flat lists indexed by
// the plan's inputStart and outputStart. scratch is null for a node with no scratch bytes.
struct ModelInterpreter::Arena {
  HugePageBlock memory;
  std::vector<void*> values;  // by value id
  std::vector<const void*> nodeInputs;
  std::vector<void*> nodeOutputs;
  std::vector<void*> scratch;  // by node
};

class ModelInterpreter::Lease {
 public:
  // Takes an arena from the pool under the lock and makes a new one outside it, so an allocation
  // never holds other predictions back. The pool ends up with as many arenas as predictions have
  // ever run at once.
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
  // Returns the arena even when the prediction throws, since the destructor runs during unwinding.
  ~Lease() {
    std::lock_guard lock(model_.poolMutex_);
    model_.pool_.push_back(std::move(arena_));
  }
  Arena& arena() { return *arena_; }

 private:
  ModelInterpreter& model_;
  std::unique_ptr<Arena> arena_;
};

std::unique_ptr<ModelInterpreter> ModelInterpreter::fromBytes(
    const std::uint8_t* bytes, std::size_t size, std::shared_ptr<const void> keepAlive,
    std::uint64_t memoryLimit, std::size_t bandBytes, ModelConstants::FileWeights fileWeights,
    std::stop_token stopToken) {
  ModelGraph graph;
  ModelGraph::FileRecords records(graph);
  // The blob area lies inside `bytes`, so keepAlive keeping the bytes alive also keeps every
  // weight read in place alive.
  const auto file = ModelFile::read(bytes, size, records);
  return std::make_unique<ModelInterpreter>(
      std::move(graph), bytes + file.blobAreaOffset, static_cast<std::size_t>(file.blobAreaLength),
      std::move(keepAlive), memoryLimit, bandBytes, fileWeights, std::move(stopToken));
}

std::unique_ptr<ModelInterpreter> ModelInterpreter::fromFile(std::shared_ptr<const MappedFile> file,
                                                             std::uint64_t memoryLimit,
                                                             std::size_t bandBytes, bool copyPacked,
                                                             std::stop_token stopToken) {
  ModelGraph graph;
  ModelGraph::FileRecords records(graph);
  const auto layout = ModelFile::read(
      file->size(),
      [&](std::uint64_t offset, void* into, std::size_t length) {
        // The header and metadata are read through the file, not the mapping, so a file cut short
        // since it was opened fails here with an error.
        file->read(offset, into, length);
      },
      records);
  ModelConstants::FileWeights fileWeights;
  fileWeights.copyPacked = copyPacked;
  // A raw pointer that stays valid because the same shared pointer is moved into keepAlive_ below.
  fileWeights.file = file.get();
  const auto* blobArea = file->data() + layout.blobAreaOffset;
  return std::make_unique<ModelInterpreter>(
      std::move(graph), blobArea, static_cast<std::size_t>(layout.blobAreaLength), std::move(file),
      memoryLimit, bandBytes, fileWeights, std::move(stopToken));
}

ModelInterpreter::ModelInterpreter(ModelGraph graph, const std::uint8_t* blobArea,
                                   std::size_t blobAreaLength,
                                   std::shared_ptr<const void> keepAlive, std::uint64_t memoryLimit,
                                   std::size_t bandBytes, ModelConstants::FileWeights fileWeights,
                                   std::stop_token stopToken)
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
  const bool readThroughFile = fileWeights.file != nullptr;
  auto plan = [&](const OpsRunAtLoad& ops) {
    plan_ = MemoryPlan(graph_, ops.atLoad, ops.madeAtLoad, bandBytes_);
  };
  // The first plan uses a zero budget; its arena and the compact constants make up `fixed`, and
  // the room left under the limit is the budget of the second choice. For example, a limit of 100
  // MB, 60 MB of constants and a 10 MB arena give 70 MB fixed and a 30 MB budget.
  auto ops = OpsRunAtLoad::choose(graph_, 0, readThroughFile);
  plan(ops);
  const std::uint64_t fixed = graph_.compactConstantBytes() + plan_.arenaBytes();
  ops =
      OpsRunAtLoad::choose(graph_, memoryLimit > fixed ? memoryLimit - fixed : 0, readThroughFile);
  // Keeping values at load changes which values live in the arena, so it is planned again; when
  // the ops keep no bytes the first plan stands.
  if (ops.bytes > 0) plan(ops);
  // If the new arena no longer fits beside the constants and the kept values, the zero-budget
  // choice and its plan are restored.
  if (ops.bytes > 0 &&
      graph_.compactConstantBytes() + plan_.arenaBytes() + ops.bytes > memoryLimit) {
    ops = OpsRunAtLoad::choose(graph_, 0, readThroughFile);
    plan(ops);
  }
  // Running the ops at load takes all their values at most, the kept ones among them.
  const std::uint64_t needed = graph_.compactConstantBytes() + plan_.arenaBytes() + ops.bytes;
  if (needed > memoryLimit) {
    fail("the model needs " + std::to_string(needed) + " bytes of memory, more than the limit of " +
         std::to_string(memoryLimit));
  }
  // memoryLimit − needed cannot wrap, since the check above has thrown whenever needed exceeds the
  // limit; what remains is the budget for copies as stored.
  constants_.load(graph_, std::move(ops), fileWeights, memoryLimit - needed, blobArea,
                  blobAreaLength, products_, stopToken);
  // One arena is made at load, so its memory is taken before the first call and a caller on one
  // thread never makes another.
  pool_.push_back(makeArena());
}

ModelInterpreter::~ModelInterpreter() = default;

std::unique_ptr<ModelInterpreter::Arena> ModelInterpreter::makeArena() const {
  auto arena = std::make_unique<Arena>();
  arena->memory = HugePageBlock::require(plan_.arenaBytes());
  std::uint8_t* base = arena->memory.get();
  arena->values.resize(graph_.valueCount());
  for (std::uint32_t v = 0; v < graph_.valueCount(); ++v) {
    const std::uint32_t storage = plan_.storageOf(v);
    // Precedence: a value inside a band chain gets null, a constant its own memory, and a shared
    // value the entry of the value it shares. That last case relies on the shared value having a
    // smaller id, since only earlier entries are filled at that point in this loop. A chain of
    // views resolves the same way.
    arena->values[v] = plan_.chains().inChain[v] ? nullptr
                       : constants_.holds(v)     ? const_cast<void*>(constants_.value(v))
                       : storage != v            ? arena->values[storage]
                                                 : base + plan_.valueOffset(v);
  }
  const auto& nodes = graph_.nodes();
  // The last entries of inputStart and outputStart are the lists' total lengths, so each list is
  // allocated once.
  arena->nodeInputs.reserve(plan_.inputStart().back());
  arena->nodeOutputs.reserve(plan_.outputStart().back());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (auto v : nodes[i].inputs) arena->nodeInputs.push_back(arena->values[v]);
    for (auto v : nodes[i].outputs) arena->nodeOutputs.push_back(arena->values[v]);
    arena->scratch.push_back(plan_.scratchBytes(i) ? base + plan_.scratchOffset(i) : nullptr);
  }
  return arena;
}

std::shared_ptr<MLFeatureProvider> ModelInterpreter::predict(const MLFeatureProvider& inputs,
                                                             const MLPredictionOptions& options) {
  // Every backing is checked before an arena is leased or any op runs, so an unfit backing fails
  // the call with nothing written.
  for (const auto& output : graph_.outputs()) {
    auto backing = options.outputBackings.find(output.name);
    if (backing == options.outputBackings.end() || !backing->second) continue;
    const auto& array = backing->second;
    const auto& type = graph_.type(output.value);
    if (array->dataType() != type.dataType || !sameExtents(array->shape(), type.shape)) {
      fail("Output backing for " + printable(output.name) + " is " +
           std::string(describe(array->dataType())) + " " + shapeText(array->shape()) +
           ", the model gives " + typeText(type));
    }
  }
  // 1-based number of this call, passed to every kernel.
  const std::uint64_t call = predictions_.fetch_add(1) + 1;
  Lease lease(*this);
  Arena& arena = lease.arena();

  for (const auto& input : graph_.inputs()) {
    const auto value = inputs.featureValue(input.name);
    if (!value)
      fail("Required input feature not passed to neural network: " + printable(input.name));
    const auto& array = value->multiArrayValue();
    if (!array) fail("Input feature " + printable(input.name) + " is not a multi-array");
    const auto& type = graph_.type(input.value);
    if (array->dataType() != type.dataType || array->shape() != type.shape) {
      fail("Input feature " + printable(input.name) + " is " +
           std::string(describe(array->dataType())) + " " + shapeText(array->shape()) +
           ", expected " + typeText(type));
    }
    // Copies from the caller's array, of any strides, into the input's contiguous place in the
    // arena.
    transfer(*array, nullptr, arena.values[input.value], false);
  }

  const auto& nodes = graph_.nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A view shares its input's memory and has nothing to run; an op that ran at load left its
    // value among the constants.
    if (plan_.isView(i) || constants_.ranAtLoad(i)) continue;
    failWhenStopped(options.stopToken, "the prediction");
    if (const std::int32_t c = plan_.chains().chainOf[i]; c >= 0) {
      const BandChain& chain = plan_.chains().chains[c];
      // The chain's nodes before its last are skipped, since the whole chain runs in bands at the
      // step of its last node, reading the chain's input and writing its output.
      if (chain.lastNode == i) {
        chain.run(graph_, arena.nodeInputs.data(), plan_.inputStart(),
                  static_cast<const float*>(arena.values[chain.input]),
                  static_cast<float*>(arena.values[chain.output]),
                  static_cast<std::uint8_t*>(arena.scratch[i]), products_);
      }
      continue;
    }
    // Each kernel gets pointers into the flat operand lists at its own start, its scratch buffer,
    // the call number and the product plans.
    nodes[i].kernel->run(OpRun{arena.nodeInputs.data() + plan_.inputStart()[i],
                               arena.nodeOutputs.data() + plan_.outputStart()[i], arena.scratch[i],
                               call, products_});
  }

  // Every op has run: only now are backings (which may be inputs) written.
  std::vector<std::shared_ptr<MLMultiArray>> results;
  results.reserve(graph_.outputs().size());
  for (const auto& output : graph_.outputs()) {
    const auto& type = graph_.type(output.value);
    const void* source = arena.values[output.value];
    auto backing = options.outputBackings.find(output.name);
    // A given backing is written through its strides; otherwise a fresh contiguous array gets a
    // single copy of the type's byte count.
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
