/*
 * Supplies the conformer graph's weights from checkpoint tensors. Each key is looked up, and the
 * requested slice is checked against the tensor's element count. The builder then gets either a
 * file range to copy from directly or a callback that converts the slice when the model is
 * written. A private adapter wraps a state dict so both constructors read through the same
 * CheckpointTensors interface, and the deferred callback reads through pointers that must still be
 * valid when the builder writes.
 */
#include "engine/Import/CheckpointWeights.hpp"

#include "engine/Import/ImportError.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

namespace korvane::import {
namespace {

using platform::MLMultiArrayDataType;
using platform::checkpoint::StateDict;
using platform::checkpoint::TensorInfo;

// A state dict's tensors, read through its archive's file.
class StateDictTensors : public CheckpointTensors {
 public:
  // Keeps only a reference, so the state dict must outlive this adapter and every callback made
  // from it.
  explicit StateDictTensors(const StateDict& tensors) : tensors_(tensors) {}

  const TensorInfo* find(std::string_view key) const override { return tensors_.find(key); }
  void readFloat32(const TensorInfo& tensor, std::span<float> out,
                   std::int64_t first) const override {
    tensors_.readFloat32(tensor, out, first);
  }
  // A range exists only when the state dict reports the tensor's float32 elements as one
  // contiguous extent; the descriptor is the archive's open file and the offset is where the
  // extent starts in it.
  std::optional<FileRange> float32Range(const TensorInfo& tensor) const override {
    const auto extent = tensors_.contiguousFloat32(tensor);
    if (!extent) return std::nullopt;
    return FileRange{tensors_.descriptor(), extent->offset};
  }

 private:
  const StateDict& tensors_;
};

}  // namespace

// By default no tensor offers a file range, so implementations that make tensors in memory fall
// back to readFloat32.
std::optional<CheckpointTensors::FileRange> CheckpointTensors::float32Range(
    const TensorInfo&) const {
  return std::nullopt;
}

// tensors_ binds to *stateDict_, which works only because stateDict_ is declared first and so is
// constructed first.
CheckpointWeights::CheckpointWeights(const StateDict& tensors)
    : stateDict_(std::make_unique<StateDictTensors>(tensors)), tensors_(*stateDict_) {}

CheckpointWeights::~CheckpointWeights() = default;

// Turns a missing key into an ImportError that names the key, so callers always get a valid
// reference.
const TensorInfo& CheckpointWeights::tensor(const std::string& key) const {
  const auto* t = tensors_.find(key);
  if (!t) throw ImportError("The checkpoint has no tensor " + key);
  return *t;
}

platform::ModelBuilder::Value CheckpointWeights::constant(platform::ModelBuilder& b,
                                                          const std::string& key,
                                                          std::vector<std::int64_t> shape,
                                                          std::int64_t first) {
  const auto& t = tensor(key);
  // The element count is the product of the shape, with an empty shape giving 1 (a scalar); for
  // shape {4, 256} it is 1024.
  const std::int64_t count =
      std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
  // For shape {4, 256} and first 1024, the tensor needs at least 2048 elements; a negative offset
  // or dimension is refused too.
  if (first < 0 || count < 0 || first + count > t.elementCount())
    throw ImportError("The graph reads past the checkpoint's " + key);
  // The offset is in bytes, so the element offset is multiplied by 4 (sizeof float32); for first =
  // 1024 it moves 4096 bytes past the tensor's start.
  if (auto range = tensors_.float32Range(t)) {
    return b.constantFromDescriptor(MLMultiArrayDataType::float32, std::move(shape),
                                    range->descriptor,
                                    range->offset + static_cast<std::uint64_t>(first) * 4);
  }
  // The callback runs only when the builder is written, so it captures pointers rather than the
  // stack reference t, and both targets must still be alive then.
  const auto* source = &tensors_;
  const auto* info = &t;
  return b.constantLater(
      MLMultiArrayDataType::float32, std::move(shape),
      [source, info, first](std::span<std::uint8_t> bytes) {
        // In pieces, so a large converted tensor needs no second copy.
        constexpr std::size_t kPiece = 1 << 18;
        // One buffer is reused for every piece; kPiece is 262144 floats, which is 1 MiB per read.
        std::vector<float> piece;
        // The builder sizes bytes from the shape, so total equals the count checked above.
        const std::size_t total = bytes.size() / sizeof(float);
        for (std::size_t done = 0; done < total;) {
          const std::size_t n = std::min(kPiece, total - done);
          piece.resize(n);
          // Each piece is read at its element offset within the slice (first + done), so the
          // pieces together cover [first, first + total).
          source->readFloat32(*info, piece, first + static_cast<std::int64_t>(done));
          std::memcpy(bytes.data() + done * sizeof(float), piece.data(), n * sizeof(float));
          done += n;
        }
      });
}

// Reads the whole tensor in one call, so the full converted copy is held in memory, unlike
// constant.
std::vector<float> CheckpointWeights::values(const std::string& key) {
  const auto& t = tensor(key);
  std::vector<float> out(static_cast<std::size_t>(t.elementCount()));
  tensors_.readFloat32(t, out, 0);
  return out;
}

}  // namespace korvane::import
