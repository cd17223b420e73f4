// The runtime's matrix products against a naive double-precision reference: every
// transpose, leading dimensions wider than the matrices, accumulation into C, both kinds of
// bias, a single row, and products split into ragged blocks of columns, at several thread
// counts. CTest runs this program twice: as the processor is, and with oneDNN held to its
// AVX2 kernels (ONEDNN_MAX_CPU_ISA), the path a processor without AVX-512 takes.
// This program also makes allocations fail on purpose: it stands in for posix_memalign
// (what oneDNN allocates with) and operator new.

#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/PanelKernel.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include "platform/base/Error.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// While above 0, allocations of at least this many bytes fail.
std::atomic<std::size_t> failAlignedFrom{0};  // posix_memalign
std::atomic<std::size_t> failNewFrom{0};      // operator new

bool refused(const std::atomic<std::size_t>& from, std::size_t bytes) {
  const std::size_t least = from.load();
  return least > 0 && bytes >= least;
}

// Makes the allocations of at least `aligned` / `fresh` bytes fail while it lives (0: none).
class FailingAllocations {
 public:
  FailingAllocations(std::size_t aligned, std::size_t fresh) {
    failAlignedFrom = aligned;
    failNewFrom = fresh;
  }
  ~FailingAllocations() {
    failAlignedFrom = 0;
    failNewFrom = 0;
  }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
  using Real = int (*)(void**, std::size_t, std::size_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "posix_memalign"));
  if (refused(failAlignedFrom, bytes)) return ENOMEM;
  return real(out, alignment, bytes);
}

// Every replaceable form of operator new and delete is replaced, and all of them take their
// memory from malloc and give it back to free. A form left out is not the library's, which
// would call ours, but under the address sanitizer that sanitizer's own, which allocates
// apart from malloc and reports a block of its making freed by ours (std::stable_sort's
// buffer comes from the nothrow form) as a mismatch. GCC cannot see through its inlining
// that the pairs match.
namespace {

constexpr std::size_t kPlain = alignof(std::max_align_t);  // what malloc aligns to

void* allocate(std::size_t bytes, std::size_t alignment) noexcept {
  if (refused(failNewFrom, bytes)) return nullptr;
  if (bytes == 0) bytes = 1;
  if (alignment <= kPlain) return std::malloc(bytes);
  // aligned_alloc wants a multiple of the alignment.
  return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t bytes, std::size_t alignment) {
  if (void* p = allocate(bytes, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
  return allocateOrThrow(bytes, kPlain);
}
void* operator new[](std::size_t bytes) {
  return allocateOrThrow(bytes, kPlain);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocateOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocateOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate(bytes, kPlain);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate(bytes, kPlain);
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using coremltest::randomValues;
using platform::ProductBias;

struct Case {
  const char* name;
  bool transposeA, transposeB;
  std::int64_t m, n, k;
  std::int64_t padding;  // extra elements per row of every operand
  float beta;
  ProductBias::Along bias;
};

TEST(MatrixProduct, MatchesTheReferenceAtEachThreadCount) {
  using Along = ProductBias::Along;
  const Case cases[] = {
      {"plain", false, false, 3, 5, 4, 0, 0.0f, Along::none},
      {"a transposed", true, false, 7, 9, 5, 0, 0.0f, Along::none},
      {"b transposed", false, true, 7, 9, 5, 0, 0.0f, Along::none},
      {"both transposed", true, true, 6, 11, 3, 0, 0.0f, Along::none},
      {"wider rows than the matrices", false, true, 5, 13, 7, 3, 0.0f, Along::none},
      {"accumulates into C", false, true, 4, 50, 9, 0, 1.0f, Along::none},
      {"bias per column", false, true, 37, 101, 33, 0, 0.0f, Along::columns},
      {"bias per row", false, false, 37, 101, 33, 2, 0.0f, Along::rows},
      {"one row, b transposed", false, true, 1, 300, 129, 0, 0.0f, Along::columns},
      {"one row", false, false, 1, 300, 129, 1, 1.0f, Along::none},
      {"one row of a transposed a", true, false, 1, 70, 17, 0, 0.0f, Along::none},
      // Many blocks of columns across the threads, the last one ragged.
      {"split, ragged last block", false, true, 37, 1001, 300, 0, 0.0f, Along::columns},
      {"split, transposed a, accumulating", true, false, 29, 1000, 257, 5, 1.0f, Along::rows},
  };
  const int previous = platform::runtimeThreads();
  for (int threads : {1, 2, 3, 4}) {
    platform::setRuntimeThreadCount(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      // Stored shapes: A is [M, K] or [K, M], B is [K, N] or [N, K].
      const std::int64_t aRows = c.transposeA ? c.k : c.m, aColumns = c.transposeA ? c.m : c.k;
      const std::int64_t bRows = c.transposeB ? c.n : c.k, bColumns = c.transposeB ? c.k : c.n;
      const std::int64_t lda = aColumns + c.padding, ldb = bColumns + c.padding;
      const std::int64_t ldc = c.n + c.padding;
      const auto a = randomValues(static_cast<std::size_t>(aRows * lda), 1);
      const auto b = randomValues(static_cast<std::size_t>(bRows * ldb), 2);
      const auto c0 = randomValues(static_cast<std::size_t>(c.m * ldc), 3);
      const auto biasValues = randomValues(static_cast<std::size_t>(std::max(c.m, c.n)), 4);
      const std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end()),
          biasf(biasValues.begin(), biasValues.end());
      std::vector<float> got(c0.begin(), c0.end());
      platform::matrixProduct(c.transposeA, c.transposeB, c.m, c.n, c.k, af.data(), lda, bf.data(),
                              ldb, c.beta, got.data(), ldc, ProductBias{c.bias, biasf.data()});
      for (std::int64_t i = 0; i < c.m; ++i) {
        for (std::int64_t j = 0; j < ldc; ++j) {
          const auto at = static_cast<std::size_t>(i * ldc + j);
          if (j >= c.n) {
            ASSERT_EQ(got[at], static_cast<float>(c0[at])) << "padding at " << i << ", " << j;
            continue;
          }
          double want = c.beta * static_cast<double>(static_cast<float>(c0[at]));
          for (std::int64_t p = 0; p < c.k; ++p) {
            const double x = a[static_cast<std::size_t>(c.transposeA ? p * lda + i : i * lda + p)];
            const double y = b[static_cast<std::size_t>(c.transposeB ? j * ldb + p : p * ldb + j)];
            want += x * y;
          }
          if (c.bias == Along::rows) want += biasValues[static_cast<std::size_t>(i)];
          if (c.bias == Along::columns) want += biasValues[static_cast<std::size_t>(j)];
          ASSERT_NEAR(got[at], want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(c.k))))
              << "element " << i << ", " << j;
        }
      }
    }
  }
  platform::setRuntimeThreadCount(previous);
}

// Weights packed into column panels, in place and apart, give the products of the weights
// as they were: through the primitives and through the narrow fallback, at several thread
// counts, with and without a bias, into a wider C.
TEST(MatrixProduct, PackedWeightsGiveTheProductsOfTheWeightsAsStored) {
  struct PanelCase {
    const char* name;
    std::int64_t m, n, k, padding;
    bool bias;
  };
  const PanelCase cases[] = {
      {"one row", 1, 128, 32, 0, true},
      {"too small for the primitives", 3, 64, 16, 0, false},
      {"several panels per thread", 64, 1024, 256, 0, true},
      {"into a wider C", 70, 640, 128, 5, true},
  };
  const int previous = platform::runtimeThreads();
  for (const auto& c : cases) {
    const auto w = randomValues(static_cast<std::size_t>(c.n * c.k), 5);
    const auto a = randomValues(static_cast<std::size_t>(c.m * c.k), 6);
    const auto biasValues = randomValues(static_cast<std::size_t>(c.n), 7);
    const std::vector<float> wf(w.begin(), w.end()), af(a.begin(), a.end()),
        biasf(biasValues.begin(), biasValues.end());
    std::vector<float> packed(wf.size()), inPlace = wf;
    platform::packPanels(wf.data(), c.n, c.k, packed.data());
    platform::packPanels(inPlace.data(), c.n, c.k, inPlace.data());
    ASSERT_EQ(packed, inPlace) << c.name;
    const std::int64_t ldc = c.n + c.padding;
    for (int threads : {1, 3, 4}) {
      platform::setRuntimeThreadCount(threads);
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      std::vector<float> got(static_cast<std::size_t>(c.m * ldc), -7.0f);
      const ProductBias bias{c.bias ? ProductBias::Along::columns : ProductBias::Along::none,
                             biasf.data()};
      platform::panelProduct(c.m, c.n, c.k, af.data(), c.k, packed.data(), got.data(), ldc, bias);
      for (std::int64_t i = 0; i < c.m; ++i) {
        for (std::int64_t j = 0; j < ldc; ++j) {
          const auto at = static_cast<std::size_t>(i * ldc + j);
          if (j >= c.n) {
            ASSERT_EQ(got[at], -7.0f) << "padding at " << i << ", " << j;
            continue;
          }
          double want = c.bias ? biasValues[static_cast<std::size_t>(j)] : 0.0;
          for (std::int64_t p = 0; p < c.k; ++p)
            want +=
                a[static_cast<std::size_t>(i * c.k + p)] * w[static_cast<std::size_t>(j * c.k + p)];
          ASSERT_NEAR(got[at], want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(c.k))))
              << "element " << i << ", " << j;
        }
      }
    }
  }
  platform::setRuntimeThreadCount(previous);
}

// However a product is split over the threads, by columns or by rows as well, every
// thread count gives the bits one thread gives: the encoder's square, deep and wide
// products on packed weights and on weights as stored, and products of ragged and tall
// shapes.
TEST(MatrixProduct, EveryThreadCountGivesTheSameBits) {
  using Along = ProductBias::Along;
  const struct {
    const char* name;
    bool packed, transposeA;
    std::int64_t m, n, k;
    Along bias;
  } cases[] = {
      {"square, packed", true, false, 188, 1024, 1024, Along::columns},
      {"deep, packed", true, false, 188, 1024, 4096, Along::none},
      {"wide, packed", true, false, 188, 4096, 1024, Along::columns},
      {"square, as stored", false, false, 188, 1024, 1024, Along::columns},
      {"ragged rows and columns", false, false, 150, 1000, 512, Along::rows},
      {"tall and narrow", false, false, 1501, 128, 256, Along::rows},
      {"tall and narrow, a transposed", false, true, 1501, 128, 256, Along::rows},
  };
  const int previous = platform::runtimeThreads();
  for (const auto& c : cases) {
    const auto a = coremltest::toFloats(randomValues(static_cast<std::size_t>(c.m * c.k), 9));
    auto w = coremltest::toFloats(randomValues(static_cast<std::size_t>(c.n * c.k), 10));
    const auto biasValues =
        coremltest::toFloats(randomValues(static_cast<std::size_t>(std::max(c.m, c.n)), 11));
    if (c.packed) platform::packPanels(w.data(), c.n, c.k, w.data());
    const ProductBias bias{c.bias, biasValues.data()};
    std::vector<float> once;
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      platform::setRuntimeThreadCount(threads);
      std::vector<float> got(static_cast<std::size_t>(c.m * c.n), -7.0f);
      if (c.packed) {
        platform::panelProduct(c.m, c.n, c.k, a.data(), c.k, w.data(), got.data(), c.n, bias);
      } else {
        platform::matrixProduct(c.transposeA, true, c.m, c.n, c.k, a.data(),
                                c.transposeA ? c.m : c.k, w.data(), c.k, 0.0f, got.data(), c.n,
                                bias);
      }
      if (threads == 1) {
        once = got;
      } else {
        ASSERT_EQ(got, once);
      }
    }
  }
  platform::setRuntimeThreadCount(previous);
}

// Packing pays only for weights that fit the panels, in products large enough for the
// primitives, whose packed kernels need AVX-512, or for the runtime's own kernel (AVX2).
TEST(MatrixProduct, PacksOnlyWhatThePrimitivesTakePacked) {
  EXPECT_FALSE(platform::panelsPay(1, 1024, 1024)) << "one row";
  EXPECT_FALSE(platform::panelsPay(188, 1000, 1024)) << "columns not a multiple of 64";
  EXPECT_FALSE(platform::panelsPay(188, 1024, 1000)) << "depth not a multiple of 16";
  EXPECT_FALSE(platform::panelsPay(4, 128, 64)) << "too little work";
  const std::string isa = platform::productInstructionSet();
  EXPECT_EQ(platform::panelsPay(188, 1024, 1024),
            isa.rfind("avx512", 0) == 0 || platform::panelKernelRuns())
      << isa;
  EXPECT_EQ(platform::panelStripColumns(), isa.rfind("avx512", 0) == 0 ? 64 : 16) << isa;
}

// The products use the widest kernels the processor has, unless a narrower set was asked
// for, as the second run of this program does.
TEST(MatrixProduct, UsesTheWidestInstructionsAllowed) {
  const std::string isa = platform::productInstructionSet();
  const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
  if (cap && std::string(cap) == "AVX2") {
    EXPECT_EQ(isa, "avx2");
  } else if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
    EXPECT_EQ(isa.rfind("avx512", 0), 0u) << isa;
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_EQ(isa, "avx2");
  }
}

}  // namespace

// A product whose blocks oneDNN cannot make (no memory for its copies) fails the prediction
// with an error, never leaving the arena's old values as its result; the next prediction,
// with memory, is right again. Both the products of one linear layer and a batch of
// products split across the threads.
TEST(MatrixProduct, AProductThatCannotBeMadeFailsThePrediction) {
  using coremltest::makeArray;
  using DT = platform::MLMultiArrayDataType;
  struct Case {
    const char* name;
    bool batch;
  } cases[] = {{"linear", false}, {"batch of matmuls", true}};
  const int previous = platform::runtimeThreads();
  platform::setRuntimeThreadCount(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coremltest::ModelBuilder b;
    const std::vector<std::int64_t> shape =
        c.batch ? std::vector<std::int64_t>{4, 32, 96} : std::vector<std::int64_t>{32, 96};
    const auto x = b.input("x", DT::float32, shape);
    const auto w = b.constant({128, 96}, coremltest::toFloats(randomValues(128 * 96, 3)));
    b.output("y", c.batch ? b.matmul(x, w, false, true) : b.linear(x, w));
    auto model = coremltest::loadModel(b);
    std::int64_t count = 1;
    for (auto e : shape) count *= e;
    const auto values = randomValues(static_cast<std::size_t>(count), 4);
    auto input = makeArray(shape, values);
    platform::MLDictionaryFeatureProvider inputs(
        {{"x", platform::MLFeatureValue::withMultiArray(input)}});
    const auto want =
        coremltest::valuesOf(*model->prediction(inputs)->featureValue("y")->multiArrayValue());
    {
      FailingAllocations failing(1, 0);
      try {
        model->prediction(inputs);
        ADD_FAILURE() << "the prediction gave values of a product that was not made";
      } catch (const platform::Error& e) {
        EXPECT_NE(e.localizedDescription().find("matrix product"), std::string::npos)
            << e.localizedDescription();
      }
    }
    EXPECT_EQ(
        coremltest::valuesOf(*model->prediction(inputs)->featureValue("y")->multiArrayValue()),
        want);
  }
  platform::setRuntimeThreadCount(previous);
}

// Packing in place takes its buffers before its parts run: without memory for them it
// fails with an error, at one thread or several, and leaves the weight as it was.
TEST(MatrixProduct, PackingInPlaceWithoutMemoryFailsWithAnError) {
  constexpr std::int64_t n = 512, k = 256;
  const auto w = coremltest::toFloats(randomValues(static_cast<std::size_t>(n * k), 8));
  const int previous = platform::runtimeThreads();
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    platform::setRuntimeThreadCount(threads);
    auto weight = w;
    {
      FailingAllocations failing(0, platform::kPanelColumns * k * sizeof(float));
      EXPECT_THROW(platform::packPanels(weight.data(), n, k, weight.data()), platform::Error);
    }
    EXPECT_EQ(weight, w);
  }
  platform::setRuntimeThreadCount(previous);
}
