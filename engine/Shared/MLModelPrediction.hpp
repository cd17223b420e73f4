#pragma once
// The one way the recognizer runs a model asynchronously (the preprocessor and encoder
// of a model pass, the decoder priming): the model's own asynchronous prediction with
// exactly the given inputs and options, waited for on the calling worker thread.
// Stateless; safe wherever the model's prediction is.

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <memory>

namespace korvane {

// Blocks until the prediction is done and returns its outputs. The runtime's error is
// thrown unchanged; nothing is retried or logged.
std::shared_ptr<platform::MLFeatureProvider> compatPrediction(
    const platform::MLModel& model, const platform::MLFeatureProvider& inputs,
    const platform::MLPredictionOptions& options);

}  // namespace korvane
