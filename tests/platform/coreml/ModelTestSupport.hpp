#pragma once
// Helpers for the model runtime's tests: load a built model without touching the disk,
// make arrays from values and read them back, and a deterministic value source.

#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/file/ModelBuilder.hpp"
#include "platform/coreml/load/ModelInterpreter.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coremltest {

using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::ModelBuilder;

// More memory available than any test's packed copies take, whatever the host has left: the
// tests that count the copies hold one while they load.
inline platform::AvailableMemory::Scoped plentyOfMemory() {
  return platform::AvailableMemory::Scoped(
      [] { return std::optional<std::uint64_t>{std::uint64_t{1} << 40}; });
}

// Whether a weight [N, K] from the file, read by products of M rows, is copied packed at load
// on this processor (MatrixProduct.hpp); elsewhere it is read as stored.
inline bool fileWeightPacks(std::int64_t m, std::int64_t n, std::int64_t k) {
  return platform::panelsPay(m, n, k) && platform::packedCopiesPay();
}

// The interpreter of the builder's file, held in 64-byte-aligned memory.
inline std::unique_ptr<platform::ModelInterpreter> makeInterpreter(
    const ModelBuilder& builder,
    std::uint64_t memoryLimit = platform::ModelInterpreter::kDefaultMemoryLimit,
    std::size_t bandBytes = platform::ModelInterpreter::kDefaultBandBytes) {
  const auto bytes = builder.serialize();
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return platform::ModelInterpreter::fromBytes(block.get(), bytes.size(), block, memoryLimit,
                                               bandBytes);
}

// The builder's file in 64-byte-aligned memory, run by the interpreter.
inline std::shared_ptr<MLModel> loadModel(
    const ModelBuilder& builder,
    std::uint64_t memoryLimit = platform::ModelInterpreter::kDefaultMemoryLimit,
    std::size_t bandBytes = platform::ModelInterpreter::kDefaultBandBytes) {
  return std::make_shared<MLModel>(makeInterpreter(builder, memoryLimit, bandBytes),
                                   platform::MLModelConfiguration{});
}

inline platform::MLDictionaryFeatureProvider features(
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
  std::map<std::string, platform::MLFeatureValue> values;
  for (auto& [name, array] : arrays) values[name] = platform::MLFeatureValue::withMultiArray(array);
  return platform::MLDictionaryFeatureProvider(std::move(values));
}

// The named output of a prediction, or null.
inline std::shared_ptr<MLMultiArray> output(const platform::MLFeatureProvider& result,
                                            const std::string& name) {
  auto value = result.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

inline std::shared_ptr<MLMultiArray> makeArray(
    std::vector<std::int64_t> shape, const std::vector<double>& values,
    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  auto array = MLMultiArray::make(std::move(shape), type);
  for (std::size_t i = 0; i < values.size(); ++i)
    array->setValue(static_cast<std::int64_t>(i), values[i]);
  return array;
}

inline std::vector<double> valuesOf(const MLMultiArray& array) {
  std::vector<double> out(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i)
    out[static_cast<std::size_t>(i)] = array.value(i);
  return out;
}

// n values in [-1, 1), the same for the same seed.
inline std::vector<double> randomValues(std::size_t n, std::uint64_t seed) {
  platform::SplitMix64 generator(seed);
  std::vector<double> out(n);
  for (auto& v : out) v = static_cast<float>(generator.nextUniform(-1, 1));
  return out;
}

inline std::vector<float> toFloats(const std::vector<double>& values) {
  return {values.begin(), values.end()};
}

// y = relu(linear(x, w)), x [64, k], over a weight w [n, k] drawn from `seed` in [-0.1, 0.1):
// made at load (a uniform constant) or stored in the file, the same values either way.
inline ModelBuilder linearOverWeights(std::int64_t n, std::int64_t k, std::uint64_t seed,
                                      bool fromFile) {
  std::vector<float> drawn;
  if (fromFile) {
    platform::SplitMix64 generator(seed);
    drawn.resize(static_cast<std::size_t>(n * k));
    for (auto& v : drawn) v = static_cast<float>(generator.nextUniform(-0.1, 0.1));
  }
  ModelBuilder b;
  const auto x = b.input("x", MLMultiArrayDataType::float32, {64, k});
  const auto w = fromFile ? b.constant({n, k}, drawn)
                          : b.uniform(MLMultiArrayDataType::float32, {n, k}, seed, -0.1, 0.1);
  b.output("y", b.relu(b.linear(x, w)));
  return b;
}

}  // namespace coremltest
