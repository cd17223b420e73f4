#include "platform/coreml/compute/PanelKernel.hpp"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_PANEL_KERNEL 1
#endif

namespace platform {

#ifdef KV_PANEL_KERNEL
namespace {

constexpr int kTileRows = 6;
// How far ahead in its strip a tile asks for the rows it will read: the first tile of each
// strip meets them in memory, not in cache, and on four threads the processor's own
// prefetching leaves it waiting (the encoder's products: 270 GFLOP/s without, 290-330 with).
constexpr std::int64_t kPrefetchRows = 64;
// Strips a tile of A meets in turn while it is in cache: a panel's.
constexpr std::int64_t kStripsAtOnce = 4;

// R rows (at most kTileRows) by the 16 columns of a strip of C, over `depth` values of k
// from A's and the strip's current place: two vectors of columns per row in registers (2 R
// of the 16 the processor has), one for A's broadcast value and two for the strip's row.
// The sums start from 0 and are then added to `start` (the bias, or zeros) on every row, or
// to C where it is null: the passes' sums are added, which rounds less than one long chain.
// Kept out of line, one function per R: inlined side by side, GCC keeps the sums in memory.
template <int R>
__attribute__((target("avx2,fma"), noinline)) void tile(std::int64_t depth, const float* a,
                                                        std::int64_t lda, const float* strip,
                                                        float* c, std::int64_t ldc,
                                                        const float* start) {
  __m256 sums[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (std::int64_t q = 0; q < depth; ++q) {
    _mm_prefetch(reinterpret_cast<const char*>(strip + (q + kPrefetchRows) * kStripColumns),
                 _MM_HINT_T0);
    const __m256 b0 = _mm256_loadu_ps(strip + q * kStripColumns);
    const __m256 b1 = _mm256_loadu_ps(strip + q * kStripColumns + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 v = _mm256_broadcast_ss(a + r * lda + q);
      sums[r][0] = _mm256_fmadd_ps(v, b0, sums[r][0]);
      sums[r][1] = _mm256_fmadd_ps(v, b1, sums[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const float* to = start ? start : c + r * ldc;
    _mm256_storeu_ps(c + r * ldc, _mm256_add_ps(_mm256_loadu_ps(to), sums[r][0]));
    _mm256_storeu_ps(c + r * ldc + 8, _mm256_add_ps(_mm256_loadu_ps(to + 8), sums[r][1]));
  }
}

// Rows [0, 8) of the 8 x 8 block at `from` (rows ldw apart) into columns [0, 8) of the 8
// rows of a strip at `to`.
__attribute__((target("avx2,fma"))) void transpose8(const float* from, std::int64_t ldw,
                                                    float* to) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(from + j * ldw);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(to + 0 * kStripColumns, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(to + 1 * kStripColumns, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(to + 2 * kStripColumns, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(to + 3 * kStripColumns, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(to + 4 * kStripColumns, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(to + 5 * kStripColumns, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(to + 6 * kStripColumns, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(to + 7 * kStripColumns, _mm256_permute2f128_ps(u3, u7, 0x31));
}

using Tile = void (*)(std::int64_t, const float*, std::int64_t, const float*, float*, std::int64_t,
                      const float*);
constexpr Tile kTiles[kTileRows + 1] = {nullptr, tile<1>, tile<2>, tile<3>,
                                        tile<4>, tile<5>, tile<6>};

}  // namespace
#endif

bool panelKernelRuns() {
#ifdef KV_PANEL_KERNEL
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return runs;
#else
  return false;
#endif
}

#ifdef KV_PANEL_KERNEL
namespace {

// How far ahead in each row packStrip asks for the values it will read.
constexpr std::int64_t kPackAhead = 128;

__attribute__((target("avx2,fma"))) void packStripAvx2(const float* rows, std::int64_t ldw,
                                                       std::int64_t k, float* strip) {
  std::int64_t q = 0;
  for (; q + 8 <= k; q += 8) {
    // Sixteen rows read side by side are more streams than the processor's own prefetching
    // follows: each row's line kPackAhead values on is asked for once per line.
    if (q % 16 == 0) {
#pragma GCC unroll 16
      for (std::int64_t j = 0; j < kStripColumns; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(rows + j * ldw + q + kPackAhead), _MM_HINT_T0);
    }
    transpose8(rows + q, ldw, strip + q * kStripColumns);
    transpose8(rows + 8 * ldw + q, ldw, strip + q * kStripColumns + 8);
  }
  for (; q < k; ++q) {
    for (std::int64_t j = 0; j < kStripColumns; ++j)
      strip[q * kStripColumns + j] = rows[j * ldw + q];
  }
}

}  // namespace
#endif

void packStrip(const float* rows, std::int64_t ldw, std::int64_t k, float* strip) {
#ifdef KV_PANEL_KERNEL
  packStripAvx2(rows, ldw, k, strip);
#else
  (void)rows, (void)ldw, (void)k, (void)strip;
#endif
}

void panelKernelPass(std::int64_t m, std::int64_t depth, const float* a, std::int64_t lda,
                     const float* strips, std::int64_t stripStride, std::int64_t stripCount,
                     float* c, std::int64_t ldc, bool first, const float* columnBias) {
#ifdef KV_PANEL_KERNEL
  static const float kZeros[kStripColumns] = {};
  for (std::int64_t group = 0; group < stripCount; group += kStripsAtOnce) {
    const std::int64_t groupEnd = std::min(stripCount, group + kStripsAtOnce);
    for (std::int64_t i = 0; i < m; i += kTileRows) {
      const Tile run = kTiles[std::min<std::int64_t>(kTileRows, m - i)];
      for (std::int64_t s = group; s < groupEnd; ++s) {
        const std::int64_t column = s * kStripColumns;
        const float* start = !first ? nullptr : columnBias ? columnBias + column : kZeros;
        run(depth, a + i * lda, lda, strips + s * stripStride, c + i * ldc + column, ldc, start);
      }
    }
  }
#else
  (void)m, (void)depth, (void)a, (void)lda, (void)strips, (void)stripStride, (void)stripCount,
      (void)c, (void)ldc, (void)first, (void)columnBias;
#endif
}

void panelKernelProduct(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                        const float* strips, std::int64_t stripCount, float* c, std::int64_t ldc,
                        const float* columnBias) {
  for (std::int64_t pass = 0; pass < k; pass += kPanelKernelDepth) {
    panelKernelPass(m, std::min(kPanelKernelDepth, k - pass), a + pass, lda,
                    strips + pass * kStripColumns, kStripColumns * k, stripCount, c, ldc, pass == 0,
                    columnBias);
  }
}

}  // namespace platform
