#pragma once
// Where the graph writer takes a set's weights from: a checkpoint being imported, or the
// forge's seeded values. Keys are a checkpoint's (checkpointTensors); the writer asks only
// for keys the set's shape lists. Thread safety: as the implementation says; the writer
// uses one from one thread.

#include "platform/coreml/file/ModelBuilder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::conformer {

class WeightSource {
 public:
  virtual ~WeightSource() = default;
  // A constant in `b` holding elements [first, first + count) of the checkpoint tensor `key`
  // in row-major order, count = the product of `shape`, given that shape.
  virtual platform::ModelBuilder::Value constant(platform::ModelBuilder& b, const std::string& key,
                                                 std::vector<std::int64_t> shape,
                                                 std::int64_t first = 0) = 0;
  // The whole tensor's float32 values in row-major order, for the small tensors the graph
  // folds before storing (the window, batch norms, biases it adds).
  virtual std::vector<float> values(const std::string& key) = 0;
};

}  // namespace korvane::conformer
