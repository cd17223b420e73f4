#include "platform/coreml/MLModel.hpp"

#include "platform/base/Error.hpp"

namespace platform {

// Placeholder until the interpreter lands: every folder is refused.
std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration&) {
  throw Error("com.apple.CoreML", 0,
              "Cannot load the model at " + compiledModelFolder.string() + ": no runtime");
}

}  // namespace platform
