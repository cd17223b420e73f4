#pragma once
// The reader of a state dict's pickle (data.pkl of a torch.save zip, protocol 2). It is a
// data reader, not an unpickler: it knows the few opcodes a state dict of plain tensors is
// written with, allows the globals collections.OrderedDict, torch._utils._rebuild_tensor_v2
// and the storage types torch.{Float,Half,BFloat16,Double,Long,Int}Storage, and makes only
// the two calls OrderedDict() and _rebuild_tensor_v2(storage, offset, size, stride,
// requires_grad, hooks). Nothing the file names is ever looked up or run: every other
// opcode, global, call or persistent id form is refused, naming it. The persistent id
// ("storage", <storage type>, <key>, <location>, <element count>) names a storage; a BUILD
// may set the dict's _metadata, which is dropped. Stack, memo, strings, nesting and the
// number of values and tensors are bounded.
// Thread safety: pure functions.

#include "platform/checkpoint/TensorInfo.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::checkpoint {

// A tensor of the state dict, and the element count its storage's persistent id gives.
struct PickledTensor {
  TensorInfo info;
  std::int64_t storageElements = 0;
  friend bool operator==(const PickledTensor&, const PickledTensor&) = default;
};

class StateDictPickle {
 public:
  static constexpr std::uint64_t kMaxPickleBytes = 64ull << 20;
  static constexpr std::size_t kMaxValues = 1u << 21;
  static constexpr std::size_t kMaxStack = 1u << 20;
  static constexpr std::size_t kMaxMemo = 1u << 20;
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr std::size_t kMaxString = 1u << 16;
  static constexpr std::size_t kMaxTensors = 1u << 17;

  // The tensors in the pickle's order, each view checked against its storage's element
  // count (checkView). Throws CheckpointError naming the opcode, global, call or value at
  // fault and its byte in the pickle.
  static std::vector<PickledTensor> read(std::string_view pickle);
};

}  // namespace platform::checkpoint
