#pragma once
// One named input or output of a model: a multi-array, or a scalar (integer, double or
// string) for the rare features that are not arrays. A cheap value; a multi-array is
// shared by reference, never copied.

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace platform {

enum class MLFeatureType { invalid, int64, double_, string, multiArray };

class MLFeatureValue {
 public:
  MLFeatureValue() = default;
  static MLFeatureValue withMultiArray(std::shared_ptr<MLMultiArray> array) {
    MLFeatureValue v;
    v.value_ = std::move(array);
    return v;
  }
  static MLFeatureValue withInt64(std::int64_t value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
  }
  static MLFeatureValue withDouble(double value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
  }
  static MLFeatureValue withString(std::string value) {
    MLFeatureValue v;
    v.value_ = std::move(value);
    return v;
  }

  MLFeatureType type() const noexcept {
    switch (value_.index()) {
      case 1:
        return MLFeatureType::int64;
      case 2:
        return MLFeatureType::double_;
      case 3:
        return MLFeatureType::string;
      case 4:
        return MLFeatureType::multiArray;
      default:
        return MLFeatureType::invalid;
    }
  }
  // The array, or nullptr when the value is not a multi-array. Returned by value, so
  // `provider.featureValue(name)->multiArrayValue()` stays valid past the temporary.
  std::shared_ptr<MLMultiArray> multiArrayValue() const noexcept {
    if (auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *array;
    return nullptr;
  }
  std::int64_t int64Value() const noexcept {
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return 0;
  }
  double doubleValue() const noexcept {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    return 0;
  }
  const std::string& stringValue() const noexcept {
    static const std::string none;
    if (auto* v = std::get_if<std::string>(&value_)) return *v;
    return none;
  }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, std::shared_ptr<MLMultiArray>>
      value_;
};

}  // namespace platform
