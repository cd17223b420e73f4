#pragma once
// The conformer graph's weights taken from a checkpoint's state dict. A float32 tensor
// stored whole and in order is handed to the builder as a range of the archive file, so its
// bytes go from the checkpoint to the model file when the model is written, never through
// memory whole; any other (half precision, a view, a part of a larger storage) is converted
// piece by piece as it is written.
// Not owned: the state dict and its archive must outlive this and every builder it fed
// until those builders are written. One thread at a time.

#include "engine/Conformer/WeightSource.hpp"

#include "platform/checkpoint/StateDict.hpp"

namespace korvane::import {

class CheckpointWeights : public conformer::WeightSource {
 public:
  explicit CheckpointWeights(const platform::checkpoint::StateDict& tensors) : tensors_(tensors) {}

  platform::ModelBuilder::Value constant(platform::ModelBuilder& b, const std::string& key,
                                         std::vector<std::int64_t> shape,
                                         std::int64_t first = 0) override;
  std::vector<float> values(const std::string& key) override;

 private:
  const platform::checkpoint::TensorInfo& tensor(const std::string& key) const;

  const platform::checkpoint::StateDict& tensors_;
};

}  // namespace korvane::import
