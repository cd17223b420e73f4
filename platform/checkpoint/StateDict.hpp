#pragma once
// The state dict of a NeMo checkpoint: the torch.save zip member of a .nemo archive
// (model_weights.ckpt) read as data. Its pickle (data.pkl, under the zip's one folder,
// whatever its name) gives the tensors, read by StateDictPickle; each names a storage,
// the entry <folder>/data/<key>, whose size must be its element count times the element
// size. Several tensors may share one storage when they agree on its type and count.
// A byteorder entry, when present, must say "little". Tensor bytes are read with pread
// when asked for, never all at once.
// The StateDict shares the archive's open file: it stays readable after the NemoArchive
// is gone, and an inflated copy is removed only when both are.
// Thread safety: immutable after read(); every const operation may run from any thread.

#include "platform/checkpoint/NemoArchive.hpp"
#include "platform/checkpoint/TensorInfo.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::checkpoint {

class ArchiveFile;

class StateDict {
 public:
  // Reads the zip `member` of the archive. Throws CheckpointError when the member or its
  // data.pkl is missing, the zip or pickle is malformed or uses what is not read (compressed
  // entries, another byte order, other opcodes or globals, other storage types), a storage
  // is missing, has another size or is named with other counts, or a view reaches outside
  // its storage; platform::Error when the file cannot be read.
  static StateDict read(const NemoArchive& archive, std::string_view member = "model_weights.ckpt");

  // In the pickle's order.
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view key) const;

  // Elements [first, first + out.size()) of the tensor in row-major order, converted to
  // float32 (float16, bfloat16, float64, int64 and int32 converted; int64 beyond 2^24 and
  // float64 are rounded). Views whose strides are not row-major are gathered from one read
  // of the storage they span (up to 64 MiB of it; element windows past that), which each call
  // makes again: read such a view in one call. Throws CheckpointError when the tensor's
  // storage is not one of this state dict's or the view does not fit it, or the range runs
  // past the tensor; platform::Error when the file cannot be read.
  void readFloat32(const TensorInfo& tensor, std::span<float> out, std::int64_t first = 0) const;

  // Where the tensor's bytes lie in the archive's file() when it is float32, row-major and
  // contiguous: for callers that copy file ranges straight. std::nullopt otherwise.
  // Throws as readFloat32 when the storage or view does not fit.
  std::optional<NemoArchive::Extent> contiguousFloat32(const TensorInfo& tensor) const;
  // The open descriptor of the archive's file that those extents are in; valid while this
  // state dict lives.
  int descriptor() const;

 private:
  struct Storage {
    ElementType type = ElementType::float32;
    std::int64_t elements = 0;
    NemoArchive::Extent bytes;
    std::string firstTensor;  // the key that named it first, for messages
  };

  StateDict() = default;
  const Storage& storageOf(const TensorInfo& tensor) const;
  void readElements(const Storage& storage, std::int64_t first, std::span<float> out) const;

  std::shared_ptr<const ArchiveFile> file_;
  std::vector<TensorInfo> tensors_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::map<std::string, Storage, std::less<>> storages_;
};

}  // namespace platform::checkpoint
