#pragma once
// The conformer graph's weights taken from a checkpoint's tensors: the state dict of a
// `.nemo` file, or tensors a caller makes itself (CheckpointTensors). A float32 tensor that
// lies whole and in order in a file is handed to the builder as a range of that file, so its
// bytes go from the checkpoint to the model file when the model is written, never through
// memory whole; any other (half precision, a view, a part of a larger storage, tensors made
// in memory) is converted piece by piece as it is written.
// Not owned: the tensors (the state dict and its archive) must outlive this and every
// builder it fed until those builders are written. One thread at a time.

#include "engine/Conformer/WeightSource.hpp"

#include "platform/checkpoint/StateDict.hpp"
#include "platform/checkpoint/TensorInfo.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::import {

// The tensors CheckpointWeights reads. Thread safety: as the implementation says; the
// weights call it from the thread that writes the builders.
class CheckpointTensors {
 public:
  virtual ~CheckpointTensors() = default;

  // The tensor of that key, or nullptr; the pointer stays valid while this lives.
  virtual const platform::checkpoint::TensorInfo* find(std::string_view key) const = 0;
  // Elements [first, first + out.size()) of the tensor in row-major order, as float32.
  // Throws when the range runs past the tensor or its elements cannot be read.
  virtual void readFloat32(const platform::checkpoint::TensorInfo& tensor, std::span<float> out,
                           std::int64_t first) const = 0;

  // Where a float32 tensor's elements lie, row-major and contiguous, in an open file that
  // stays open while this lives: for copying them straight.
  struct FileRange {
    int descriptor = -1;
    std::uint64_t offset = 0;
  };
  // std::nullopt (the default): the elements are read through readFloat32.
  virtual std::optional<FileRange> float32Range(
      const platform::checkpoint::TensorInfo& tensor) const;
};

class CheckpointWeights : public conformer::WeightSource {
 public:
  // The state dict's tensors, read from its archive's file.
  explicit CheckpointWeights(const platform::checkpoint::StateDict& tensors);
  explicit CheckpointWeights(const CheckpointTensors& tensors) : tensors_(tensors) {}
  ~CheckpointWeights() override;

  platform::ModelBuilder::Value constant(platform::ModelBuilder& b, const std::string& key,
                                         std::vector<std::int64_t> shape,
                                         std::int64_t first = 0) override;
  std::vector<float> values(const std::string& key) override;

 private:
  const platform::checkpoint::TensorInfo& tensor(const std::string& key) const;

  std::unique_ptr<const CheckpointTensors> stateDict_;  // the state dict's, when given one
  const CheckpointTensors& tensors_;
};

}  // namespace korvane::import
