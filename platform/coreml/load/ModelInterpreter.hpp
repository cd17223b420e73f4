#pragma once
// The CPU interpreter behind every loaded model file: an MLModelBackend over a checked
// ModelGraph. At construction it chooses the ops run once at load (OpsRunAtLoad.hpp), does
// the load-time work (ModelConstants.hpp: the constants, the packed weights and the other
// copies, the ops run at load, the release of the file's pages) and plans one working arena
// (MemoryPlan.hpp: every input copy, op output and scratch buffer at a 64-byte-aligned
// offset, space reused once a value is no longer read; chains of convolutions run in bands,
// BandChain.hpp). The ops run at load count towards the memory limit, op by op in order as
// long as it leaves room beside the constants and the arena; should the arena they leave not
// fit beside them after all, every op runs in each prediction.
// A prediction leases an arena from the model's pool, copies the inputs in (any strides),
// runs the ops in order and only then writes the outputs, into their backings when given,
// else into fresh contiguous arrays; so a backing may be an input of the same call, and
// after the first call a prediction makes no allocation inside the interpreter.
// Owns the graph, the made constants, the arenas and the plans of its matrix products;
// keeps the mapped file alive.
// Thread safety: predict() may run on several threads at once; each holds its own arena.

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/load/MemoryPlan.hpp"
#include "platform/coreml/load/ModelConstants.hpp"
#include "platform/coreml/file/ModelGraph.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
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
  // `fileWeights` says what the load may do with the weights the file holds. A stop
  // requested on `stopToken` ends the load between two weights or two ops run at load,
  // with an error.
  static std::unique_ptr<ModelInterpreter> fromBytes(
      const std::uint8_t* bytes, std::size_t size, std::shared_ptr<const void> keepAlive,
      std::uint64_t memoryLimit = kDefaultMemoryLimit, std::size_t bandBytes = kDefaultBandBytes,
      ModelConstants::FileWeights fileWeights = {}, std::stop_token stopToken = {});

  // The same for the mapping the runtime made of a model file, whose pages the load hands
  // back (releaseFilePages, FilePages.hpp). What the load reads of the file (the header, the
  // metadata once, the weights it copies and those the ops run at load read) it reads
  // through the file, so that a file cut short since it was opened fails the load with an
  // error; only the weights predictions read in place are read from the mapping.
  // `copyPacked` false: a load that only checks the file (FileWeights::copyPacked).
  static std::unique_ptr<ModelInterpreter> fromFile(std::shared_ptr<const MappedFile> file,
                                                    std::uint64_t memoryLimit = kDefaultMemoryLimit,
                                                    std::size_t bandBytes = kDefaultBandBytes,
                                                    bool copyPacked = true,
                                                    std::stop_token stopToken = {});

  ModelInterpreter(ModelGraph graph, const std::uint8_t* blobArea, std::size_t blobAreaLength,
                   std::shared_ptr<const void> keepAlive, std::uint64_t memoryLimit,
                   std::size_t bandBytes = kDefaultBandBytes,
                   ModelConstants::FileWeights fileWeights = {}, std::stop_token stopToken = {});
  ~ModelInterpreter() override;

  const MLModelDescription& description() const override { return description_; }
  // The compact constants, the values of the ops run at load and the copies of weights
  // predictions read as stored, plus one arena.
  std::uint64_t memoryBytes() const override {
    return graph_.compactConstantBytes() + constants_.keptBytes() + constants_.inPlaceCopyBytes() +
           plan_.arenaBytes();
  }
  // Throws platform::Error for a missing or unfit input or backing, an op failure, or a
  // stop requested on the options' token (seen between two ops).
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& inputs,
                                             const MLPredictionOptions& options) override;

  const ModelGraph& graph() const noexcept { return graph_; }
  // Bytes of one planned arena.
  std::size_t arenaBytes() const noexcept { return plan_.arenaBytes(); }
  // Chains of convolutions that run in bands.
  std::size_t bandChainCount() const noexcept { return plan_.chains().chains.size(); }
  // Weights packed at load for the products that read them (MatrixProduct.hpp).
  std::size_t weightsPacked() const noexcept { return constants_.weightsPacked(); }
  // Bytes of the packed copies of weights from the file: memory of the model's own, not
  // counted in memoryBytes(), at most the bytes of the blob area.
  std::size_t packedBlobBytes() const noexcept { return constants_.packedBlobBytes(); }
  // Shapes of product blocks planned for this model so far (MatrixProduct.hpp).
  std::size_t productPlanCount() const { return products_.planCount(); }
  // What the load chose that a log should say: why weights from the file stay in the
  // mapping, unpacked.
  std::vector<std::string> loadNotes() const override { return constants_.notes(); }
  // Ops that ran at load and do not run in a prediction.
  std::size_t opsRunAtLoad() const noexcept { return constants_.opsRunAtLoad(); }

 private:
  struct Arena;
  class Lease;
  std::unique_ptr<Arena> makeArena() const;

  ModelGraph graph_;
  std::shared_ptr<const void> keepAlive_;
  ProductPlans products_;
  MLModelDescription description_;
  std::shared_ptr<const std::vector<std::string>> outputNames_;
  std::size_t bandBytes_;
  ModelConstants constants_;
  MemoryPlan plan_;

  std::atomic<std::uint64_t> predictions_{0};
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Arena>> pool_;  // guarded by poolMutex_
};

}  // namespace platform
