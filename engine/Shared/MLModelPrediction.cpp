/*
 * Runs the model's asynchronous prediction and blocks in get() on its result until the outputs are
 * ready.
 */
#include "engine/Shared/MLModelPrediction.hpp"

namespace korvane {

std::shared_ptr<platform::MLFeatureProvider> compatPrediction(
    const platform::MLModel& model, const platform::MLFeatureProvider& inputs,
    const platform::MLPredictionOptions& options) {
  return model.predictionAsync(inputs, options).get();
}

}  // namespace korvane
