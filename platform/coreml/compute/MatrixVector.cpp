#include "platform/coreml/compute/MatrixVector.hpp"

#include "platform/coreml/compute/ParallelFor.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KV_X86_KERNELS 1
#endif

namespace platform {
namespace {

// Rows summed side by side: as many independent sums as the multiply-add units need to
// stay busy, and as many streams of W as the prefetchers follow well.
constexpr std::int64_t kRows = 8;
// From this many multiply-adds a part of the rows is worth a thread.
constexpr std::int64_t kPartWork = std::int64_t{1} << 15;

using Kernel = void (*)(std::int64_t, std::int64_t, const float*, std::int64_t, const float*, float,
                        float*);

// R rows of W from `w` into y[0, R), each summed in L lanes (GCC's vector extension, made
// of the vector instructions of the function it is inlined into), the lanes then added in
// order. Past the last whole vector of K the lanes take zeros.
template <int L>
struct LaneType {
  typedef float type __attribute__((vector_size(L * sizeof(float))));
};

template <int L, int R>
[[gnu::always_inline]] inline void rows(std::int64_t k, const float* w, std::int64_t ldw,
                                        const float* x, float beta, float* y) {
  using Lanes = typename LaneType<L>::type;
  Lanes sums[R] = {};
  std::int64_t j = 0;
  for (; j + L <= k; j += L) {
    Lanes v;
    std::memcpy(&v, x + j, sizeof v);
    for (int r = 0; r < R; ++r) {
      Lanes a;
      std::memcpy(&a, w + r * ldw + j, sizeof a);
      sums[r] += a * v;
    }
  }
  if (j < k) {
    const auto rest = static_cast<std::size_t>(k - j) * sizeof(float);
    Lanes v = {};
    std::memcpy(&v, x + j, rest);
    for (int r = 0; r < R; ++r) {
      Lanes a = {};
      std::memcpy(&a, w + r * ldw + j, rest);
      sums[r] += a * v;
    }
  }
  for (int r = 0; r < R; ++r) {
    float sum = 0.0f;
    for (int q = 0; q < L; ++q) sum += sums[r][q];
    y[r] = beta == 0.0f ? sum : beta * y[r] + sum;
  }
}

template <int L>
[[gnu::always_inline]] inline void allRows(std::int64_t n, std::int64_t k, const float* w,
                                           std::int64_t ldw, const float* x, float beta, float* y) {
  std::int64_t i = 0;
  for (; i + kRows <= n; i += kRows) rows<L, kRows>(k, w + i * ldw, ldw, x, beta, y + i);
  for (; i < n; ++i) rows<L, 1>(k, w + i * ldw, ldw, x, beta, y + i);
}

#ifdef KV_X86_KERNELS
__attribute__((target("avx512f"))) void kernel512(std::int64_t n, std::int64_t k, const float* w,
                                                  std::int64_t ldw, const float* x, float beta,
                                                  float* y) {
  allRows<16>(n, k, w, ldw, x, beta, y);
}

__attribute__((target("avx2,fma"))) void kernel256(std::int64_t n, std::int64_t k, const float* w,
                                                   std::int64_t ldw, const float* x, float beta,
                                                   float* y) {
  allRows<8>(n, k, w, ldw, x, beta, y);
}
#endif

// At the baseline: pairs of SSE vectors, multiplies and adds apart.
void kernelPlain(std::int64_t n, std::int64_t k, const float* w, std::int64_t ldw, const float* x,
                 float beta, float* y) {
  allRows<8>(n, k, w, ldw, x, beta, y);
}

Kernel kernelFor(MatrixVectorKernel kernel) {
  switch (kernel) {
#ifdef KV_X86_KERNELS
    case MatrixVectorKernel::avx512:
      return kernel512;
    case MatrixVectorKernel::avx2:
      return kernel256;
#endif
    default:
      return kernelPlain;
  }
}

Kernel widestKernel() {
  static const Kernel chosen = [] {
    for (auto kernel : {MatrixVectorKernel::avx512, MatrixVectorKernel::avx2}) {
      if (matrixVectorKernelRuns(kernel)) return kernelFor(kernel);
    }
    return kernelPlain;
  }();
  return chosen;
}

}  // namespace

bool matrixVectorKernelRuns(MatrixVectorKernel kernel) {
#ifdef KV_X86_KERNELS
  __builtin_cpu_init();
  switch (kernel) {
    case MatrixVectorKernel::avx512:
      return __builtin_cpu_supports("avx512f");
    case MatrixVectorKernel::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case MatrixVectorKernel::plain:
      return true;
  }
  return false;
#else
  return kernel == MatrixVectorKernel::plain;
#endif
}

void matrixVectorProduct(std::int64_t n, std::int64_t k, const float* w, std::int64_t ldw,
                         const float* x, float beta, float* y) {
  if (n <= 0) return;
  const Kernel kernel = widestKernel();
  const std::int64_t blocks = (n + kRows - 1) / kRows;
  const std::int64_t grain =
      std::max<std::int64_t>(1, kPartWork / (kRows * std::max<std::int64_t>(k, 1)));
  if (blocks < 2 * grain) {
    kernel(n, k, w, ldw, x, beta, y);
    return;
  }
  parallelFor(blocks, grain, [&](std::int64_t begin, std::int64_t end) {
    const std::int64_t first = begin * kRows;
    kernel(std::min(n, end * kRows) - first, k, w + first * ldw, ldw, x, beta, y + first);
  });
}

void matrixVectorProductWith(MatrixVectorKernel kernel, std::int64_t n, std::int64_t k,
                             const float* w, std::int64_t ldw, const float* x, float beta,
                             float* y) {
  if (n > 0) kernelFor(kernel)(n, k, w, ldw, x, beta, y);
}

}  // namespace platform
