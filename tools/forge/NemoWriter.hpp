#pragma once
// Writes NVIDIA NeMo `.nemo` checkpoints in the form NeMo's own save gives: a tar (Python's
// pax form: an extended header carrying a fractional mtime before every member, names with
// "./", the folder "./" first, zero blocks up to a multiple of 10,240 bytes) holding the
// config, the artifacts and `model_weights.ckpt`, PyTorch's zip of the state dict (stored
// entries, each entry's data on a 64-byte boundary, data descriptors, zip64 end records),
// whose `data.pkl` is the protocol-2 pickle PyTorch writes. Storages are filled piece by
// piece by their producers and streamed to disk, so a multi-gigabyte checkpoint never sits
// in memory; the CRC-32s are computed on the way. Stateless functions; safe from any thread
// (each call writes its own file).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace forge {

// A storage's element type, as PyTorch names it in the pickle: FloatStorage, HalfStorage,
// BFloat16Storage, LongStorage. Elements are little-endian.
enum class ElementType { float32, float16, bfloat16, int64 };
std::int64_t elementBytes(ElementType type);

// Fills bytes [byteOffset, byteOffset + bytes.size()) of a storage. Called in order, in
// pieces of at most a few MiB, each starting on an element boundary.
using StorageProducer = std::function<void(std::uint64_t byteOffset, std::span<std::byte> bytes)>;

// One entry of the state dict: a view into a storage.
struct NemoTensor {
  std::string key;
  ElementType type = ElementType::float32;
  std::vector<std::int64_t> shape;    // [] for a scalar
  std::vector<std::int64_t> strides;  // in elements; empty: row-major
  std::int64_t storageOffset = 0;     // in elements
  // The storage's key: its entry is `<folder>/data/<storage>`. Tensors naming the same key
  // share it. Empty: a storage of its own, numbered as PyTorch numbers them (the count of
  // storages met before it).
  std::string storage;
  // The storage's element count. -1: what the view reaches (offset + extent), or on a
  // shared storage the first tensor's count.
  std::int64_t storageElements = -1;
  // The storage's bytes; read from the first tensor on a storage only. Empty: zeros.
  StorageProducer data;
};

// One record of the state dict's `_metadata`: a module's name ("" the root) and version.
struct NemoModuleVersion {
  std::string module;
  std::int64_t version = 1;
};

struct NemoCheckpoint {
  std::string configYaml;  // `model_config.yaml`
  // Artifact members: name (without "./") and bytes, e.g. "<32 hex>_tokenizer.model".
  std::vector<std::pair<std::string, std::string>> artifacts;
  std::vector<NemoTensor> tensors;  // in state-dict order
  std::vector<NemoModuleVersion> metadata;
};

struct NemoWriteOptions {
  bool gzip = false;                    // the gzip-compressed tar of NeMo before 1.7
  bool pax = true;                      // false: plain ustar headers with whole-second times
  double modifiedTime = 1767225600.25;  // seconds since 1970, every member's
  std::string weightsFolder = "model_weights";  // the zip's one folder
  // More zip entries under the folder, after data.pkl (e.g. {"byteorder", "little"}).
  std::vector<std::pair<std::string, std::string>> extraEntries;
  std::optional<std::string> pickle;  // replaces the state dict's data.pkl
};

// Where the weights landed in the (uncompressed) tar.
struct NemoWriteResult {
  std::uint64_t archiveBytes = 0;   // the tar's size before any gzip
  std::uint64_t weightsOffset = 0;  // of model_weights.ckpt's data, on a 512-byte boundary
  std::uint64_t weightsBytes = 0;
};

class NemoWriter {
 public:
  // Writes the checkpoint to `path`, replacing it. Throws platform::Error: domain "Forge"
  // for a description that cannot be written (storage keys that clash, a checkpoint of
  // 4 GiB or more, a member name over 98 bytes or not ASCII), before the file is made;
  // domain "File" when the file cannot be written (a partial file is removed).
  static NemoWriteResult write(const std::filesystem::path& path, const NemoCheckpoint& checkpoint,
                               const NemoWriteOptions& options = {});

  // The bytes of `data.pkl` for these tensors and this `_metadata`, exactly as PyTorch's
  // pickler writes them (memo, batches of 1,000 pairs, the BUILD of `_metadata`).
  static std::string statePickle(const std::vector<NemoTensor>& tensors,
                                 const std::vector<NemoModuleVersion>& metadata);
};

}  // namespace forge
