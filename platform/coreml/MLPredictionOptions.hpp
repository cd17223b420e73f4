#pragma once
// Options of one prediction. An output backing is an array the caller provides for an
// output: the model writes that output into it, honouring its strides, and returns the
// very same array. A backing may be an array that is also an input of the call.
// A stop requested on `stopToken` ends the prediction before its next op, with an error.

#include "platform/coreml/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <stop_token>
#include <string>

namespace platform {

struct MLPredictionOptions {
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
  std::stop_token stopToken;
};

}  // namespace platform
