/*
 * Runs a prediction through a backend and handles output backings. prediction() checks the inputs
 * against the description. It checks each declared backing's type and shape before the backend
 * runs, then runs the backend and copies each output it did not write in place into its backing.
 * When any copy was made, the result is wrapped in BackedOutputs, which reports the backing for
 * those names and the backend's values for the rest.
 */
#include "platform/coreml/MLModel.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/PrintableText.hpp"
#include "platform/coreml/file/TensorType.hpp"

#include <string>

namespace platform {
namespace {

constexpr const char* kDomain = "com.apple.CoreML";

void refuseBacking(const std::string& name, const MLMultiArray& backing, MLMultiArrayDataType type,
                   const std::vector<std::int64_t>& shape) {
  throw Error(kDomain, 0,
              "Output backing for " + printable(name) + " is " +
                  std::string(describe(backing.dataType())) + " " + shapeText(backing.shape()) +
                  ", the model gives " + std::string(describe(type)) + " " + shapeText(shape));
}

// Every declared input must be present, be a multi-array and match its type; the shape is checked
// only when the description gives one. Inputs the description does not name are ignored.
void checkInputs(const MLModelDescription& description, const MLFeatureProvider& inputs) {
  for (const auto& [name, wanted] : description.inputDescriptionsByName) {
    auto value = inputs.featureValue(name);
    if (!value)
      throw Error(kDomain, 0,
                  "Required input feature not passed to neural network: " + printable(name));
    const auto& array = value->multiArrayValue();
    if (!array)
      throw Error(kDomain, 0, "Input feature " + printable(name) + " is not a multi-array");
    if (array->dataType() != wanted.dataType) {
      throw Error(kDomain, 0,
                  "Input feature " + printable(name) + " has type " +
                      std::string(describe(array->dataType())) + ", expected " +
                      std::string(describe(wanted.dataType)));
    }
    if (!wanted.shape.empty() && array->shape() != wanted.shape) {
      throw Error(kDomain, 0,
                  "Input feature " + printable(name) + " has shape " + shapeText(array->shape()) +
                      ", expected " + shapeText(wanted.shape));
    }
  }
}

// The backend's outputs with the backed ones written into their backings.
class BackedOutputs final : public MLFeatureProvider {
 public:
  // A name in backed_ wins over the computed one, and featureNames() returns the union of both.
  BackedOutputs(std::shared_ptr<MLFeatureProvider> computed,
                std::map<std::string, MLFeatureValue> backed)
      : computed_(std::move(computed)), backed_(std::move(backed)) {}

  std::set<std::string> featureNames() const override {
    auto names = computed_->featureNames();
    for (const auto& [name, value] : backed_) names.insert(name);
    return names;
  }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    auto it = backed_.find(name);
    if (it != backed_.end()) return it->second;
    return computed_->featureValue(name);
  }

 private:
  std::shared_ptr<MLFeatureProvider> computed_;
  std::map<std::string, MLFeatureValue> backed_;
};

}  // namespace

MLModel::MLModel(std::unique_ptr<MLModelBackend> backend, MLModelConfiguration configuration)
    : backend_(std::move(backend)), configuration_(configuration) {}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs,
                                                       const MLPredictionOptions& options) const {
  const auto& description = backend_->description();
  checkInputs(description, inputs);
  // Null backings and backings for undeclared outputs are skipped; a mismatched one is refused
  // before the backend does any work.
  for (const auto& [name, backing] : options.outputBackings) {
    auto declared = description.outputDescriptionsByName.find(name);
    if (declared == description.outputDescriptionsByName.end() || !backing) continue;
    const auto& wanted = declared->second;
    if (backing->dataType() != wanted.dataType ||
        (!wanted.shape.empty() && !sameExtents(backing->shape(), wanted.shape))) {
      refuseBacking(name, *backing, wanted.dataType, wanted.shape);
    }
  }
  auto computed = backend_->predict(inputs, options);
  // A backend may have written into the backings itself; copy only what it did not.
  std::map<std::string, MLFeatureValue> backed;
  for (const auto& [name, backing] : options.outputBackings) {
    if (!backing) continue;
    auto value = computed->featureValue(name);
    if (!value || !value->multiArrayValue()) continue;
    const auto& produced = value->multiArrayValue();
    // The backend wrote into this backing itself; its own provider already returns it, so no copy
    // is made.
    if (produced == backing) continue;
    // Checked again against what was produced, since the description may give no shape.
    if (produced->dataType() != backing->dataType() ||
        !sameExtents(produced->shape(), backing->shape())) {
      refuseBacking(name, *backing, produced->dataType(), produced->shape());
    }
    copyElements(*produced, *backing);
    backed[name] = MLFeatureValue::withMultiArray(backing);
  }
  // With no copies made, the backend's provider is returned as it is.
  if (backed.empty()) return computed;
  return std::make_shared<BackedOutputs>(std::move(computed), std::move(backed));
}

std::future<std::shared_ptr<MLFeatureProvider>> MLModel::predictionAsync(
    const MLFeatureProvider& inputs, const MLPredictionOptions& options) const {
  // Deferred: prediction runs on the thread that calls get() or wait(). `inputs` and the model are
  // captured by reference and must outlive that call; options are copied.
  return std::async(std::launch::deferred,
                    [this, &inputs, options] { return prediction(inputs, options); });
}

}  // namespace platform
