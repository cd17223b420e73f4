#pragma once
// The contents of a "coremldata.bin" file as plain data (FORMAT.md), with its encoder and
// its decoder. decode() checks the structure of a file: magic, version, every length,
// count, offset, string, shape, element type and constant payload, against the bytes
// that are there and the format's limits; whether the graph makes sense (op names,
// value ids, attributes, shapes) is ModelGraph's check. encode() writes the fields as
// they stand, without checking them, so tests can write damaged files too.
// Thread safety: a value type.

#include "platform/coreml/file/ModelAttributes.hpp"
#include "platform/coreml/file/TensorType.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ModelFile {
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 48;
  static constexpr std::size_t kBlobAlignment = 64;

  enum class ConstantKind : std::uint8_t { blob = 1, fill = 2, uniform = 3, sparse = 4 };

  struct Input {
    std::string name;
    TensorType type;
  };
  struct Constant {
    TensorType type;
    ConstantKind kind = ConstantKind::fill;
    std::uint64_t blobOffset = 0;  // blob: from the start of the blob area
    std::uint64_t blobLength = 0;  // blob: bytes
    double value = 0;              // fill: the value; sparse: the background
    std::uint64_t seed = 0;        // uniform
    double low = 0;                // uniform
    double high = 0;               // uniform
    std::vector<std::pair<std::uint64_t, double>> entries;  // sparse: (linear index, value)
  };
  struct Op {
    std::string name;
    std::vector<std::uint32_t> inputs;
    std::uint32_t outputCount = 1;
    ModelAttributes attributes;
  };
  struct Output {
    std::string name;
    std::uint32_t value = 0;
    TensorType type;
  };

  std::vector<Input> inputs;
  std::vector<Constant> constants;
  std::vector<Op> ops;
  std::vector<Output> outputs;
  // encode(): the blob area's bytes. decode() leaves it empty and sets the two fields
  // below instead; the blobs stay in the caller's bytes.
  std::vector<std::uint8_t> blobArea;
  std::uint64_t blobAreaOffset = 0;
  std::uint64_t blobAreaLength = 0;

  // Receives a file's records in file order, each as soon as it is read.
  class Records {
   public:
    enum class Section { inputs, constants, ops, outputs };
    virtual ~Records() = default;
    // The number of records of a section, before its first.
    virtual void section(Section which, std::uint32_t count) = 0;
    virtual void input(Input&& input) = 0;
    virtual void constant(Constant&& constant) = 0;
    virtual void op(Op&& op) = 0;
    virtual void output(Output&& output) = 0;
  };

  std::vector<std::uint8_t> encode() const;
  // The bytes of the file before its blob area (header, metadata, padding) for a blob area
  // of `blobAreaLength` bytes, whatever `blobArea` holds: encode() is these, then blobArea.
  std::vector<std::uint8_t> encodeHead(std::uint64_t blobAreaLength) const;
  // Throws platform::Error (domain "com.apple.CoreML") whose description says what is
  // wrong and where, e.g. "the file is truncated in the constants".
  static ModelFile decode(const std::uint8_t* bytes, std::size_t size);
  // Checks the file as decode() does and hands each record to `records` as it is read, so
  // that the receiver may refuse the file at the first record it cannot take (by throwing).
  // The whole metadata is checked first, its records dropped as they are read, and a file
  // whose records would take more than kMetadataMemoryMultiple times the metadata's length
  // is refused then. Returns the file's blob area fields, its sections empty.
  static ModelFile read(const std::uint8_t* bytes, std::size_t size, Records& records);
  // Reads `length` bytes at `offset` of a file into `into`; throws platform::Error when it
  // cannot (MappedFile::read).
  using ReadAt = std::function<void(std::uint64_t offset, void* into, std::size_t length)>;
  // The same for a file of `size` bytes read through `readAt`: its header, then its metadata
  // once, into memory of the reader's own, so that what is checked is what is decoded
  // whatever happens to the file meanwhile, and nothing of a mapping is read.
  static ModelFile read(std::uint64_t size, const ReadAt& readAt, Records& records);
};

// Format limits beyond those of TensorType (FORMAT.md, "Limits").
inline constexpr std::size_t kMaxModelInputs = 1024;
inline constexpr std::size_t kMaxModelOutputs = 1024;
inline constexpr std::size_t kMaxModelConstants = 65536;
inline constexpr std::size_t kMaxModelOps = 65536;
inline constexpr std::size_t kMaxOpValues = 1024;
inline constexpr std::size_t kMaxOpAttributes = 64;
inline constexpr std::size_t kMaxListElements = 1024;
inline constexpr std::size_t kMaxStringBytes = 1024;
// The decoded metadata takes at most this many times the metadata's length in memory.
inline constexpr std::uint64_t kMetadataMemoryMultiple = 8;

// Empty when `value` can be stored in an element of `type` (an integer in range for
// int32; anything for the float types), else the reason.
std::string constantValueProblem(MLMultiArrayDataType type, double value);

}  // namespace platform
