// libFuzzer target for the checkpoint readers: any bytes, written to a file and opened as a
// whole .nemo, must read or fail with platform::Error, never crash, hang or read out of
// bounds. What opens is read as an importer reads it: every member, the state dict, and
// every tensor, its start and its end up to a bound per tensor and one over the input (many
// keys may view one storage), and then checked as the importer checks it: its configuration,
// keys, shapes and vocabulary. A gzip input inflates into a scratch folder of the target's own.

#include "platform/base/Error.hpp"
#ifdef CHECKPOINT_FUZZ_IMPORT
#include "engine/Import/NemoConfig.hpp"
#include "engine/Import/NemoVocabulary.hpp"
#include "engine/Import/TensorCheck.hpp"
#endif
#include "platform/checkpoint/NemoArchive.hpp"
#include "platform/checkpoint/StateDict.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using platform::checkpoint::NemoArchive;
using platform::checkpoint::StateDict;

constexpr std::uint64_t kMemberLimit = 1u << 20;
constexpr std::uint64_t kInflateLimit = 64u << 20;
constexpr std::int64_t kTensorElements = 1 << 16;
constexpr std::int64_t kInputElements = 1 << 22;

// The file in memory each input is written to.
int inputFile = -1;
std::filesystem::path scratch;

// The importer's checks, as an import runs them: the configuration, the state dict's keys
// and shapes against it (or, without a configuration it takes, against the shape the tensors
// show), and the vocabulary. Their sources join this target through
// checkpoint_fuzz_import_sources in tests/fuzz/CMakeLists.txt.
void checkImport(const NemoArchive& archive, const StateDict& state) {
#ifdef CHECKPOINT_FUZZ_IMPORT
  using namespace korvane::import;
  NemoConfig config;
  try {
    config = NemoConfig::parse(archive.read("model_config.yaml", NemoConfig::kMaxBytes));
  } catch (const platform::Error&) {
    try {
      config.shape = shapeOfTensors(state);
    } catch (const platform::Error&) {
      return;
    }
  }
  try {
    checkTensors(config, state);
  } catch (const platform::Error&) {
  }
  try {
    (void)NemoVocabulary::read(config, archive);
  } catch (const platform::Error&) {
  }
#else
  (void)archive;
  (void)state;
#endif
}

void readTensors(const StateDict& state) {
  std::int64_t budget = kInputElements;
  std::vector<float> values;
  for (const auto& tensor : state.tensors()) {
    const std::int64_t count = tensor.elementCount();
    const std::int64_t n = std::min({count, kTensorElements, std::max<std::int64_t>(budget, 1)});
    values.resize(static_cast<std::size_t>(n));
    state.readFloat32(tensor, values);
    state.readFloat32(tensor, values, count - n);
    (void)state.contiguousFloat32(tensor);
    budget -= n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  inputFile = ::memfd_create("checkpoint-fuzz", MFD_CLOEXEC);
  std::string folder = (std::filesystem::temp_directory_path() / "checkpoint-fuzz-XXXXXX").string();
  if (inputFile < 0 || !::mkdtemp(folder.data())) {
    std::perror("checkpoint fuzz: cannot make the input file or the scratch folder");
    std::abort();
  }
  scratch = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  std::fprintf(stderr, "checkpoint fuzz: reading whole .nemo files\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(inputFile, 0) != 0 ||
      (size && ::pwrite(inputFile, data, size, 0) != static_cast<ssize_t>(size))) {
    std::perror("checkpoint fuzz: cannot write the file in memory");
    std::abort();
  }
  try {
    const auto archive =
        NemoArchive::open("/proc/self/fd/" + std::to_string(inputFile), scratch, {}, kInflateLimit);
    for (const auto& name : archive.memberNames()) {
      try {
        (void)archive.read(name, kMemberLimit);
      } catch (const platform::Error&) {
      }
    }
    const auto state = StateDict::read(archive);
    readTensors(state);
    checkImport(archive, state);
  } catch (const platform::Error&) {
  }
  return 0;
}
