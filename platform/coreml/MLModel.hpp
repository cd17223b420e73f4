#pragma once
// A loaded model. MLModel::load reads a compiled model folder ("<Name>.mlmodelc" holding
// "coremldata.bin", see FORMAT.md) and runs it on the CPU interpreter; in-process models
// (tests, scripted stand-ins) plug an MLModelBackend in directly.
//
// prediction() validates the inputs against the description, runs the backend, then
// writes each output that has a backing into that backing (after the backend is done,
// so a backing that is also an input is read before it is overwritten) and returns the
// backing itself as that output. A backing whose type or element count does not fit is
// refused with an error.
// Thread safety: prediction() may be called from several threads at once.

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {

// The computation behind a model. predict() returns every declared output as a fresh
// array (it may reuse a backing itself when it can prove it safe). Implementations must
// allow concurrent calls. Errors are thrown as platform::Error.
class MLModelBackend {
 public:
  virtual ~MLModelBackend() = default;
  virtual const MLModelDescription& description() const = 0;
  // Bytes the backend made for the model and holds for one prediction at a time (not the
  // memory of a mapped file, which the file itself backs). 0 when it makes nothing of note.
  virtual std::uint64_t memoryBytes() const { return 0; }
  // Lines for the log about choices the load made (none by default).
  virtual std::vector<std::string> loadNotes() const { return {}; }
  virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& inputs,
                                                     const MLPredictionOptions& options) = 0;
};

class MLModel {
 public:
  // The most memory a loaded model may make unless its loader says otherwise: the
  // constants made at load plus the working memory of one prediction (FORMAT.md, "Limits").
  // A real model set makes some 15 MB in all.
  static constexpr std::uint64_t kDefaultMemoryLimit = 512ull << 20;

  // Loads a compiled model folder. Throws platform::Error (domain "com.apple.CoreML")
  // when the folder or its "coremldata.bin" is missing, unreadable or malformed, or when
  // the model would make more than `memoryLimit` bytes (refused before it makes any), and
  // when a stop is requested on `stopToken` (checked between the weights it makes and
  // packs and the ops it runs at load).
  static std::shared_ptr<MLModel> load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration& configuration,
                                       std::uint64_t memoryLimit = kDefaultMemoryLimit,
                                       std::stop_token stopToken = {});

  MLModel(std::unique_ptr<MLModelBackend> backend, MLModelConfiguration configuration);
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  const MLModelConfiguration& configuration() const noexcept { return configuration_; }
  const MLModelDescription& modelDescription() const noexcept { return backend_->description(); }
  // What the model made when it loaded (MLModelBackend::memoryBytes).
  std::uint64_t memoryBytes() const { return backend_->memoryBytes(); }
  // What a log should say about the load (MLModelBackend::loadNotes).
  std::vector<std::string> loadNotes() const { return backend_->loadNotes(); }

  // Synchronous prediction. Throws platform::Error.
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs,
                                                const MLPredictionOptions& options = {}) const;

  // Asynchronous prediction: the work runs when the future is waited on, on the waiting
  // thread (callers are worker threads already). The inputs must outlive the wait.
  std::future<std::shared_ptr<MLFeatureProvider>> predictionAsync(
      const MLFeatureProvider& inputs, const MLPredictionOptions& options = {}) const;

 private:
  std::unique_ptr<MLModelBackend> backend_;
  MLModelConfiguration configuration_;
};

}  // namespace platform
