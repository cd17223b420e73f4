// The product kernel on strips of 16 columns against a double-precision reference: row
// counts on and off its tiles of six, strips on and off its groups of four, depths within
// one pass and past it, with and without a bias, into a wider C; and the same product made
// in parts (bands of rows, runs of strips), as the threads make it, which must give the
// bits of the whole. Weights as stored, their strips packed as the product goes, give the
// bits of the weights packed beforehand, on any number of threads.

#include "platform/coreml/compute/PanelKernel.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using platform::kStripColumns;

struct Case {
  const char* name;
  std::int64_t m, strips, k, padding;
  bool bias;
};

// W [N, K] as strips: strip s holds columns [16 s, 16 s + 16) of W^T, K x 16 row-major.
std::vector<float> strips(const std::vector<double>& w, std::int64_t n, std::int64_t k) {
  std::vector<float> out(static_cast<std::size_t>(n * k));
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t q = 0; q < k; ++q) {
      out[static_cast<std::size_t>((j / kStripColumns) * kStripColumns * k + q * kStripColumns +
                                   j % kStripColumns)] = static_cast<float>(w[j * k + q]);
    }
  }
  return out;
}

TEST(PanelKernel, MatchesTheReferenceAndItsPartsGiveTheSameBits) {
  if (!platform::panelKernelRuns()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  const Case cases[] = {
      {"one row, one strip", 1, 1, 16, 0, true},
      {"rows below a tile", 5, 3, 64, 0, false},
      {"ragged rows and groups of strips", 13, 5, 256, 3, true},
      {"two passes", 20, 4, 1040, 0, true},
      {"the encoder's square product", 188, 64, 1024, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t n = c.strips * kStripColumns, ldc = n + c.padding;
    const auto w = coremltest::randomValues(static_cast<std::size_t>(n * c.k), 1);
    const auto a = coremltest::randomValues(static_cast<std::size_t>(c.m * c.k), 2);
    const auto biasValues = coremltest::randomValues(static_cast<std::size_t>(n), 3);
    const std::vector<float> af(a.begin(), a.end()), biasf(biasValues.begin(), biasValues.end());
    const auto packed = strips(w, n, c.k);
    const float* bias = c.bias ? biasf.data() : nullptr;

    std::vector<float> whole(static_cast<std::size_t>(c.m * ldc), -7.0f);
    platform::panelKernelProduct(c.m, c.k, af.data(), c.k, packed.data(), c.strips, whole.data(),
                                 ldc, bias);
    for (std::int64_t i = 0; i < c.m; ++i) {
      for (std::int64_t j = 0; j < ldc; ++j) {
        const float got = whole[static_cast<std::size_t>(i * ldc + j)];
        if (j >= n) {
          ASSERT_EQ(got, -7.0f) << "padding at " << i << ", " << j;
          continue;
        }
        double want = c.bias ? static_cast<double>(biasf[static_cast<std::size_t>(j)]) : 0.0;
        for (std::int64_t q = 0; q < c.k; ++q)
          want += static_cast<double>(af[static_cast<std::size_t>(i * c.k + q)]) *
                  static_cast<float>(w[static_cast<std::size_t>(j * c.k + q)]);
        ASSERT_NEAR(got, want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(c.k))))
            << "element " << i << ", " << j;
      }
    }

    // Bands of rows cut at 7 (off the tiles), strips one at a time.
    std::vector<float> parts(whole.size(), -7.0f);
    for (std::int64_t top = 0; top < c.m; top += 7) {
      const std::int64_t rows = std::min<std::int64_t>(7, c.m - top);
      for (std::int64_t s = 0; s < c.strips; ++s) {
        const std::int64_t first = s * kStripColumns;
        platform::panelKernelProduct(
            rows, c.k, af.data() + top * c.k, c.k, packed.data() + first * c.k, 1,
            parts.data() + top * ldc + first, ldc, bias ? bias + first : nullptr);
      }
    }
    ASSERT_EQ(parts, whole);
  }
}

// packStrip lays out 16 rows of W as the strips above, whatever K (on or off its blocks of
// 8) and the rows' stride; stripProductAsStored on W as stored gives the bits of the kernel on
// W packed, on 1 thread and on 4, with and without a bias, strips on and off a panel's 4.
TEST(PanelKernel, WeightsAsStoredGiveTheBitsOfPackedOnes) {
  if (!platform::panelKernelRuns()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  struct AsStored {
    const char* name;
    std::int64_t m, strips, k, ldw;
    bool bias;
  };
  const AsStored cases[] = {
      {"depth off the blocks of 8, padded rows", 7, 1, 21, 24, true},
      {"strips off a panel's four", 13, 6, 64, 64, false},
      {"the encoder's tall product", 188, 64, 4096, 4096, true},
  };
  const int previous = platform::runtimeThreads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t n = c.strips * kStripColumns;
    const auto w = coremltest::randomValues(static_cast<std::size_t>(n * c.k), 4);
    const auto a = coremltest::randomValues(static_cast<std::size_t>(c.m * c.k), 5);
    const auto biasValues = coremltest::randomValues(static_cast<std::size_t>(n), 6);
    std::vector<float> stored(static_cast<std::size_t>(n * c.ldw), 99.0f);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t q = 0; q < c.k; ++q)
        stored[static_cast<std::size_t>(j * c.ldw + q)] =
            static_cast<float>(w[static_cast<std::size_t>(j * c.k + q)]);
    }
    const std::vector<float> af(a.begin(), a.end()), biasf(biasValues.begin(), biasValues.end());
    const auto packed = strips(w, n, c.k);

    std::vector<float> strip(static_cast<std::size_t>(kStripColumns * c.k));
    for (std::int64_t s = 0; s < c.strips; ++s) {
      platform::packStrip(stored.data() + s * kStripColumns * c.ldw, c.ldw, c.k, strip.data());
      ASSERT_TRUE(std::equal(strip.begin(), strip.end(), packed.begin() + s * kStripColumns * c.k))
          << "strip " << s;
    }

    std::vector<float> want(static_cast<std::size_t>(c.m * n));
    platform::panelKernelProduct(c.m, c.k, af.data(), c.k, packed.data(), c.strips, want.data(), n,
                                 c.bias ? biasf.data() : nullptr);
    const platform::ProductBias bias =
        c.bias ? platform::ProductBias{platform::ProductBias::Along::columns, biasf.data()}
               : platform::ProductBias{};
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      platform::setRuntimeThreadCount(threads);
      std::vector<float> got(want.size(), -7.0f);
      platform::stripProductAsStored(c.m, n, c.k, af.data(), c.k, stored.data(), c.ldw, got.data(),
                                     n, bias);
      ASSERT_EQ(got, want);
    }
  }
  platform::setRuntimeThreadCount(previous);
}

}  // namespace
