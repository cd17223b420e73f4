/*
 * Loads a compiled model folder: it checks that the path is a directory, maps its coremldata.bin
 * into a ModelInterpreter within the memory limit, and wraps that in an MLModel. Each
 * platform::Error and each allocation failure comes back as an Error whose message names the
 * folder.
 */
#include "platform/coreml/MLModel.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/load/ModelInterpreter.hpp"

#include <new>
#include <system_error>

namespace platform {

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration& configuration,
                                       std::uint64_t memoryLimit, std::stop_token stopToken) {
  const std::string prefix = "Cannot load the model at " + compiledModelFolder.string() + ": ";
  // With an error code, a path that cannot be checked counts as no folder instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(compiledModelFolder, ec)) {
    throw Error("com.apple.CoreML", 0, prefix + "it is not a folder");
  }
  try {
    auto backend = ModelInterpreter::fromFile(
        MappedFile::open(compiledModelFolder / "coremldata.bin"), memoryLimit,
        ModelInterpreter::kDefaultBandBytes, !configuration.checkOnly, std::move(stopToken));
    return std::make_shared<MLModel>(std::move(backend), configuration);
  } catch (const Error& e) {
    // Domain and code pass through unchanged; only the message gains the prefix.
    throw Error(e.domain(), e.code(), prefix + e.localizedDescription());
  } catch (const std::bad_alloc&) {
    throw Error("com.apple.CoreML", 0, prefix + "out of memory");
  }
}

}  // namespace platform
