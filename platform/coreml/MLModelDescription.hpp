#pragma once
// What a model takes and gives: the name, element type and shape of every input and
// output. Immutable once the model is loaded.

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct MLFeatureDescription {
  std::string name;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  std::vector<std::int64_t> shape;

  friend bool operator==(const MLFeatureDescription&, const MLFeatureDescription&) = default;
};

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
};

}  // namespace platform
