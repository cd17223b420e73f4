// libFuzzer target for the model loader: any bytes must load or fail with
// platform::Error, never crash or read out of bounds. Models that load and are small are
// also run once on zero inputs, so the kernels meet the odd shapes the fuzzer finds.

#include "platform/base/Error.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/ModelInterpreter.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::uint64_t kMemoryLimit = 16u << 20;
constexpr std::size_t kRunLimit = 64u << 10;
// Small enough that chains of convolutions in these small models run in bands.
constexpr std::size_t kBandBytes = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Model files are read from page-aligned mappings; give the loader the same alignment.
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 64) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  if (size) std::memcpy(block.get(), data, size);
  try {
    auto model =
        platform::ModelInterpreter::fromBytes(block.get(), size, block, kMemoryLimit, kBandBytes);
    if (model->arenaBytes() + model->graph().compactConstantBytes() > kRunLimit) return 0;
    std::map<std::string, platform::MLFeatureValue> inputs;
    for (const auto& [name, description] : model->description().inputDescriptionsByName) {
      inputs[name] = platform::MLFeatureValue::withMultiArray(
          platform::MLMultiArray::make(description.shape, description.dataType));
    }
    try {
      model->predict(platform::MLDictionaryFeatureProvider(std::move(inputs)), {});
    } catch (const platform::Error&) {
    }
  } catch (const platform::Error&) {
  }
  return 0;
}
