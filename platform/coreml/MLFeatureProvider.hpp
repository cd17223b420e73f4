#pragma once
// A set of named feature values: a model's inputs or outputs. Implementations decide
// where the values live; the engine has providers of its own (a reusable joint input).
// Thread safety: implementations must allow concurrent reads.

#include "platform/coreml/MLFeatureValue.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace platform {

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value of the named feature, or nothing when the provider has none.
  virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a fixed map of values.
class MLDictionaryFeatureProvider final : public MLFeatureProvider {
 public:
  MLDictionaryFeatureProvider() = default;
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> values)
      : values_(std::move(values)) {}

  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& [name, value] : values_) names.insert(name);
    return names;
  }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  const std::map<std::string, MLFeatureValue>& dictionary() const noexcept { return values_; }

 private:
  std::map<std::string, MLFeatureValue> values_;
};

}  // namespace platform
