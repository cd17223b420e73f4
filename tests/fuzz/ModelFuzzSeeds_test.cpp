// The fuzz target's seeds load within its limits, and between them reach the packing of
// weights from the file and weights whose blobs alias.

#include "tests/fuzz/ModelFuzzSeeds.hpp"

#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/load/ModelInterpreter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

// The target's limits (ModelLoaderFuzz.cpp).
constexpr std::uint64_t kMemoryLimit = 16u << 20;
// 256 bytes is small enough that the convolution chain seed runs in bands, as it does under the
// target.
constexpr std::size_t kBandBytes = 256;

TEST(ModelFuzzSeeds, EverySeedLoadsAndTheyReachPackingAndAliasedBlobs) {
  // Packing depends on panelsPay for the packing seed's product (1024 rows, N 64, K 16) and the
  // aliasing seed's (K 64), and on packedCopiesPay; the expectations below follow that answer
  // instead of assuming it.
  const bool packs = platform::panelsPay(1024, 64, 16) && platform::panelsPay(1024, 64, 64) &&
                     platform::packedCopiesPay();
  const platform::AvailableMemory::Scoped memory(
      [] { return std::optional<std::uint64_t>{std::uint64_t{1} << 40}; });
  std::size_t packing = 0, aliased = 0;
  for (const auto& [name, bytes] : fuzzseeds::all()) {
    // A 64-byte-aligned copy whose size is rounded up to a multiple of 64, as aligned_alloc needs:
    // 100 bytes take 128, and a 128-byte seed takes exactly 128. The same shared_ptr is handed to
    // the interpreter with the pointer.
    std::shared_ptr<std::uint8_t> block(
        static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)),
        [](std::uint8_t* p) { std::free(p); });
    std::memcpy(block.get(), bytes.data(), bytes.size());
    const auto model = platform::ModelInterpreter::fromBytes(block.get(), bytes.size(), block,
                                                             kMemoryLimit, kBandBytes);
    const auto file = platform::ModelFile::decode(bytes.data(), bytes.size());
    if (model->packedBlobBytes() > 0) ++packing;
    EXPECT_LE(model->packedBlobBytes(), file.blobAreaLength) << name;
    std::size_t blobs = 0;
    std::set<std::uint64_t> offsets;
    for (const auto& c : file.constants) {
      if (c.kind != platform::ModelFile::ConstantKind::blob) continue;
      ++blobs;
      offsets.insert(c.blobOffset);
    }
    // Fewer distinct offsets than blob constants means some constants name the same bytes; then
    // exactly one packed copy of a 64x64 float weight (64*64*4 = 16384 bytes) is expected, or none
    // when packing does not pay.
    if (offsets.size() < blobs) {
      ++aliased;
      EXPECT_EQ(model->packedBlobBytes(), packs ? 64u * 64u * 4u : 0u) << name;
    }
  }
  if (packs) {
    EXPECT_GE(packing, 1u);
  } else {
    EXPECT_EQ(packing, 0u);
  }
  EXPECT_GE(aliased, 1u);
}

}  // namespace
