// The matrix-vector product against a double-precision reference: each kernel this
// processor runs, over widths on and off the vector lengths, K below one vector, row
// counts on and off the blocks of eight, rows wider than K, accumulation; and the product
// split over threads, which must give the same bits at every count and leave the elements
// past y's end alone.

#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/MatrixVector.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using coremltest::randomValues;
using platform::MatrixVectorKernel;

struct Shape {
  std::int64_t n, k, padding;  // padding: extra elements per row of W
  float beta;
};

struct Operands {
  std::vector<double> w, x, y0;
  std::vector<float> wf, xf;

  Operands(const Shape& s)
      : w(randomValues(static_cast<std::size_t>(s.n * (s.k + s.padding)), 1)),
        x(randomValues(static_cast<std::size_t>(s.k), 2)),
        y0(randomValues(static_cast<std::size_t>(s.n + 1), 3)),
        wf(w.begin(), w.end()),
        xf(x.begin(), x.end()) {}

  std::vector<float> startingY() const { return {y0.begin(), y0.end()}; }

  void expectProduct(const Shape& s, const std::vector<float>& y) const {
    const std::int64_t ldw = s.k + s.padding;
    for (std::int64_t i = 0; i < s.n; ++i) {
      double want = s.beta * static_cast<double>(static_cast<float>(y0[i]));
      for (std::int64_t j = 0; j < s.k; ++j) want += w[i * ldw + j] * x[j];
      ASSERT_NEAR(y[i], want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(s.k)))) << "row " << i;
    }
    ASSERT_EQ(y[s.n], static_cast<float>(y0[s.n])) << "the element past y";
  }
};

TEST(MatrixVector, EachKernelMatchesTheReference) {
  const Shape shapes[] = {
      {1, 1, 0, 0.0f},      // one row, one input
      {3, 5, 0, 0.0f},      // K below every vector, rows below a block
      {8, 16, 0, 0.0f},     // one block, one AVX-512 vector
      {9, 17, 3, 1.0f},     // a row and an input past them, wider rows, accumulating
      {13, 8, 0, 0.5f},     // one AVX2 vector, a general beta
      {23, 100, 5, 0.0f},   // ragged rows and K
      {64, 640, 0, 1.0f},   // the decoder's width
      {5, 640, 0, 0.0f},    // the joint's durations
      {40, 1031, 1, 0.0f},  // a long ragged K
      {16, 0, 0, 1.0f},     // no inputs: y = beta y
  };
  for (auto kernel :
       {MatrixVectorKernel::avx512, MatrixVectorKernel::avx2, MatrixVectorKernel::plain}) {
    if (!platform::matrixVectorKernelRuns(kernel)) continue;
    for (const auto& s : shapes) {
      SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", " +
                   std::to_string(s.n) + " x " + std::to_string(s.k));
      const Operands o(s);
      auto y = o.startingY();
      platform::matrixVectorProductWith(kernel, s.n, s.k, o.wf.data(), s.k + s.padding, o.xf.data(),
                                        s.beta, y.data());
      o.expectProduct(s, y);
    }
  }
}

// Products large enough to be split, the last block of rows ragged: the same bits at every
// thread count, those of the product on one thread.
TEST(MatrixVector, SplitProductsGiveTheSameBitsAtEveryThreadCount) {
  const Shape shapes[] = {
      {2560, 640, 0, 1.0f},  // an LSTM layer's gates
      {1025, 640, 0, 0.0f},  // the joint's vocabulary
      {1003, 77, 2, 0.0f},
  };
  const int previous = platform::runtimeThreads();
  for (const auto& s : shapes) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.k));
    const Operands o(s);
    std::vector<float> single;
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      platform::setRuntimeThreadCount(threads);
      auto y = o.startingY();
      platform::matrixVectorProduct(s.n, s.k, o.wf.data(), s.k + s.padding, o.xf.data(), s.beta,
                                    y.data());
      o.expectProduct(s, y);
      if (single.empty()) single = y;
      ASSERT_EQ(y, single);
    }
  }
  platform::setRuntimeThreadCount(previous);
}

}  // namespace
