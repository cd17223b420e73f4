// What the loader holds of a file's metadata: a file is refused before its records are kept
// when they would take more than their bound, and at the first record the graph cannot
// take, holding little more than the records before it. Every operator new of this
// program is counted, so a test sees the most the heap held.

#include "platform/base/Error.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "platform/coreml/load/ModelInterpreter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The replacements below pair operator new with free() on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::int64_t> heldBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void counted(void* p) {
  const auto held = heldBytes += static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = peakBytes.load();
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  counted(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heldBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using platform::ModelFile;
using DT = platform::MLMultiArrayDataType;

// The most the heap held above what it held when the scope began.
class HeapPeak {
 public:
  HeapPeak() : start_(heldBytes.load()) { peakBytes = start_; }
  std::int64_t rise() const { return peakBytes.load() - start_; }
  std::int64_t held() const { return heldBytes.load() - start_; }

 private:
  std::int64_t start_;
};

// `ops` identity ops in a row, each with `attributes` integer attributes of one-byte keys
// that no op knows: metadata that decodes to some eight times its size.
std::vector<std::uint8_t> paddedOps(std::uint32_t ops, int attributes) {
  ModelFile file;
  file.inputs.push_back({"x", {DT::float32, {1}}});
  for (std::uint32_t i = 0; i < ops; ++i) {
    ModelFile::Op op;
    op.name = "identity";
    op.inputs = {i};
    for (int a = 0; a < attributes; ++a)
      op.attributes[std::string(1, static_cast<char>('0' + a))] = std::int64_t{0};
    file.ops.push_back(std::move(op));
  }
  file.outputs.push_back({"y", ops, {DT::float32, {1}}});
  return file.encode();
}

// `n` fill constants of `shape` (scalars take some ten times their bytes once decoded,
// [1, 1] ones some five times), and a blob area of `padding` bytes.
std::vector<std::uint8_t> fillConstants(std::uint32_t n, std::vector<std::int64_t> shape,
                                        std::size_t padding) {
  ModelFile file;
  file.inputs.push_back({"x", {DT::float32, {1}}});
  ModelFile::Constant c;
  c.type = {DT::float32, std::move(shape)};
  file.constants.assign(n, c);
  file.outputs.push_back({"y", 0, {DT::float32, {1}}});
  file.blobArea.assign(padding, 0);
  return file.encode();
}

// The metadata length of a file's header.
std::uint64_t metadataLength(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t length = 0;
  std::memcpy(&length, bytes.data() + 16, sizeof length);
  return length;
}

std::string loadError(const std::vector<std::uint8_t>& bytes) {
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  std::memcpy(block.get(), bytes.data(), bytes.size());
  try {
    platform::ModelInterpreter::fromBytes(block.get(), bytes.size(), block);
    return "";
  } catch (const platform::Error& e) {
    return e.localizedDescription();
  }
}

// A file of 2,048 ops of 64 attributes each, 1.9 MB, would decode to 15 MB; the loader
// refuses it at the first op's first attribute.
TEST(ModelFileMemory, AFileIsRefusedAtItsFirstUnknownAttribute) {
  const auto bytes = paddedOps(2048, 64);
  ASSERT_GT(bytes.size(), 1800000u);
  const HeapPeak heap;
  const auto error = loadError(bytes);
  EXPECT_NE(error.find("op 0 (identity): the attribute 0 is unknown"), std::string::npos) << error;
  EXPECT_LT(heap.rise(), 256 << 10);
}

// The bound is the metadata's own length's multiple: a blob area, however large, gives the
// records no more room.
TEST(ModelFileMemory, RecordsThatWouldTakeMoreThanTheirBoundAreRefusedFirst) {
  const std::uint32_t n = 60000;
  const auto scalars = fillConstants(n, {}, 0).size();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool refused;
  };
  const Case cases[] = {
      {"scalars", fillConstants(n, {}, 0), true},
      {"scalars beside a blob area ten times their size", fillConstants(n, {}, 10 * scalars), true},
      {"[1, 1] constants", fillConstants(n, {1, 1}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeapPeak heap;
    try {
      const auto file = ModelFile::decode(c.bytes.data(), c.bytes.size());
      EXPECT_FALSE(c.refused) << "decoded";
      EXPECT_EQ(file.constants.size(), n);
      // Decoded, they hold no more than the bound.
      EXPECT_GT(heap.held(), static_cast<std::int64_t>(4 * metadataLength(c.bytes)));
      EXPECT_LE(heap.held(), static_cast<std::int64_t>(platform::kMetadataMemoryMultiple *
                                                       metadataLength(c.bytes)));
    } catch (const platform::Error& e) {
      EXPECT_TRUE(c.refused) << e.localizedDescription();
      EXPECT_NE(std::string(e.localizedDescription())
                    .find("more than 8 times the metadata's " +
                          std::to_string(metadataLength(c.bytes)) + " bytes"),
                std::string::npos)
          << e.localizedDescription();
      EXPECT_LT(heap.rise(), 64 << 10);
    }
  }
}

}  // namespace
