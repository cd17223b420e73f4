// libFuzzer target for the model loader: any bytes must load or fail with
// platform::Error, never crash or read out of bounds. Models that load and are small are
// also run once on zero inputs, so the kernels meet the odd shapes the fuzzer finds.
// MODEL_FUZZ_LOAD picks where the bytes come from: "heap" (the default) hands the
// interpreter a block of memory; "mapped" writes each input to a file in memory and loads
// it from a mapping of that file, as MLModel::load does, so the load reads the file as that
// load reads it, copies packed weights and releases the mapping's pages under them, and the
// prediction runs after that.

#include "platform/base/Environment.hpp"
#include "platform/base/Error.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/load/ModelInterpreter.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kMemoryLimit = 16u << 20;
constexpr std::size_t kRunLimit = 64u << 10;
// Small enough that chains of convolutions in these small models run in bands.
constexpr std::size_t kBandBytes = 256;

// The file in memory that the mapped mode writes each input to; -1 in the heap mode.
int mappedFile = -1;

std::unique_ptr<platform::ModelInterpreter> fromHeap(const std::uint8_t* data, std::size_t size) {
  // Model files are read from page-aligned mappings; give the loader the same alignment.
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 64) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  if (size) std::memcpy(block.get(), data, size);
  return platform::ModelInterpreter::fromBytes(block.get(), size, block, kMemoryLimit, kBandBytes);
}

std::unique_ptr<platform::ModelInterpreter> fromMapping(const std::uint8_t* data,
                                                        std::size_t size) {
  // The previous input's mapping is gone with its model, so the file may change now.
  if (::ftruncate(mappedFile, 0) != 0 ||
      (size && ::pwrite(mappedFile, data, size, 0) != static_cast<ssize_t>(size))) {
    std::perror("model loader fuzz: cannot write the file in memory");
    std::abort();
  }
  return platform::ModelInterpreter::fromFile(
      platform::MappedFile::open("/proc/self/fd/" + std::to_string(mappedFile)), kMemoryLimit,
      kBandBytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto mode = platform::environmentValue("MODEL_FUZZ_LOAD").value_or("heap");
  if (mode == "mapped") {
    mappedFile = ::memfd_create("model-fuzz", MFD_CLOEXEC);
    if (mappedFile < 0) {
      std::perror("model loader fuzz: memfd_create");
      std::abort();
    }
  } else if (mode != "heap") {
    std::fprintf(stderr, "model loader fuzz: MODEL_FUZZ_LOAD is heap or mapped, not %s\n",
                 mode.c_str());
    std::abort();
  }
  std::fprintf(stderr, "model loader fuzz: loading %s\n",
               mappedFile < 0 ? "heap bytes" : "through a mapped file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto model = mappedFile < 0 ? fromHeap(data, size) : fromMapping(data, size);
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
