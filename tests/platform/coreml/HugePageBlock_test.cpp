// The runtime's large blocks of memory: mapped aligned to huge pages, and what a load does
// when the kernel refuses the mapping or declines the huge pages. This program stands in
// for mmap and madvise to make them fail on purpose.

#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Read and written with the compiler's atomic built-ins, which stay uninstrumented inside the
// stand-ins below (std::atomic's inline members would not).
bool failMappings = false;  // anonymous mappings of a huge page or more
bool failAdvice = false;    // madvise

void setFailures(bool mappings, bool advice) {
  __atomic_store_n(&failMappings, mappings, __ATOMIC_SEQ_CST);
  __atomic_store_n(&failAdvice, advice, __ATOMIC_SEQ_CST);
}

}  // namespace

// The sanitizers' own start-up maps memory through these before their runtime is ready, so
// the stand-ins are left uninstrumented and look the real calls up without a guarded static.
#define UNINSTRUMENTED __attribute__((no_sanitize("thread", "address", "undefined")))

extern "C" UNINSTRUMENTED void* mmap(void* address, std::size_t length, int protection, int flags,
                                     int fd, off_t offset) {
  using Real = void* (*)(void*, std::size_t, int, int, int, off_t);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mmap"));
  if (__atomic_load_n(&failMappings, __ATOMIC_SEQ_CST) && (flags & MAP_ANONYMOUS) &&
      length >= platform::HugePageBlock::kHugePage) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

extern "C" UNINSTRUMENTED int madvise(void* address, std::size_t length, int advice) {
  using Real = int (*)(void*, std::size_t, int);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "madvise"));
  if (__atomic_load_n(&failAdvice, __ATOMIC_SEQ_CST)) {
    errno = EINVAL;
    return -1;
  }
  return real(address, length, advice);
}

namespace {

using namespace coremltest;
using platform::HugePageBlock;

// A block of a huge page or more starts on a huge page and can be written to its end; a
// smaller one comes from the heap, 64-byte aligned.
TEST(HugePageBlock, LargeBlocksAreAlignedToHugePagesAndWholly) {
  for (const std::size_t bytes :
       {std::size_t{100}, HugePageBlock::kHugePage, 3 * HugePageBlock::kHugePage + 4096}) {
    const auto block = HugePageBlock::allocate(bytes);
    ASSERT_TRUE(block) << bytes;
    const auto address = reinterpret_cast<std::uintptr_t>(block.get());
    EXPECT_EQ(address % (bytes < HugePageBlock::kHugePage ? 64 : HugePageBlock::kHugePage), 0u)
        << bytes;
    std::memset(block.get(), 1, bytes);
    EXPECT_EQ(block.get()[bytes - 1], 1) << bytes;
  }
}

// A weight from the file packed into a block of its own: with huge pages declined it is
// packed all the same; with no mapping to be had it stays in the file's, the load says so,
// and either way the model gives the products of the weights it was made with.
TEST(HugePageBlock, ALoadWhoseBlockCannotBeMappedKeepsTheWeightInTheFile) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 512, k = 1024;  // 2 MiB of weights
  const bool packs = fileWeightPacks(64, n, k);
  const auto values = randomValues(64 * k, 32);
  auto run = [&](platform::ModelInterpreter& model) {
    platform::MLDictionaryFeatureProvider inputs(
        {{"x", platform::MLFeatureValue::withMultiArray(makeArray({64, k}, values))}});
    return valuesOf(*model.predict(inputs, {})->featureValue("y")->multiArrayValue());
  };
  const auto want = run(*makeInterpreter(linearOverWeights(n, k, 31, false)));
  struct Case {
    const char* name;
    bool refuseMapping, declineAdvice, packed;
  };
  for (const auto& c :
       {Case{"huge pages declined", false, true, packs}, Case{"no mapping", true, false, false}}) {
    setFailures(c.refuseMapping, c.declineAdvice);
    auto model = makeInterpreter(linearOverWeights(n, k, 31, true));
    setFailures(false, false);
    EXPECT_EQ(model->packedBlobBytes(), c.packed ? static_cast<std::size_t>(n * k * 4) : 0u)
        << c.name;
    const auto notes = model->loadNotes();
    if (packs && !c.packed) {
      ASSERT_EQ(notes.size(), 1u) << c.name;
      EXPECT_NE(notes[0].find("1 weights from the file stay in the mapping: no memory"),
                std::string::npos)
          << notes[0];
    } else if (packs) {
      EXPECT_TRUE(notes.empty()) << c.name;
    }
    const auto got = run(*model);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4) << c.name << " " << i;
  }
}

}  // namespace
