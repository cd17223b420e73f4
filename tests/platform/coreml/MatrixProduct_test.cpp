// The runtime's matrix products against a naive double-precision reference: every
// transpose, leading dimensions wider than the matrices, accumulation into C, both kinds of
// bias, a single row, and products split into ragged blocks of columns, at several thread
// counts. CTest runs this program twice: as the processor is, and with oneDNN held to its
// AVX2 kernels (ONEDNN_MAX_CPU_ISA), the path a processor without AVX-512 takes.

#include "platform/coreml/BlasThreads.hpp"
#include "platform/coreml/MatrixProduct.hpp"
#include "platform/coreml/ParallelFor.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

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

// Packing pays only for weights that fit the panels, in products large enough for the
// primitives, whose packed kernels need AVX-512.
TEST(MatrixProduct, PacksOnlyWhatThePrimitivesTakePacked) {
  EXPECT_FALSE(platform::panelsPay(1, 1024, 1024)) << "one row";
  EXPECT_FALSE(platform::panelsPay(188, 1000, 1024)) << "columns not a multiple of 64";
  EXPECT_FALSE(platform::panelsPay(188, 1024, 1000)) << "depth not a multiple of 16";
  EXPECT_FALSE(platform::panelsPay(4, 128, 64)) << "too little work";
  const std::string isa = platform::productInstructionSet();
  EXPECT_EQ(platform::panelsPay(188, 1024, 1024), isa.rfind("avx512", 0) == 0) << isa;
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
