#pragma once
// The runtime's own kernel for products on weights packed into column panels
// (MatrixProduct.hpp), for processors with AVX2 and FMA, where oneDNN's kernels do not read
// packed weights (those without AVX-512): C [M, 16 S] = A [M, K] . strips [K, 16 S] + bias,
// on the calling thread. The weights come as S strips of 16 columns, each K x 16 row-major
// (a panel holds 4 of them), so that the 16 columns of one k lie in one cache line and a
// strip's k follow each other. It keeps tiles of 6 rows by 16 columns of C in registers,
// broadcasting A from its rows as they are stored, four strips at a time, K in passes of
// kPanelKernelDepth.
//
// Every element of C is its bias (or 0) plus, pass after pass, a chain of multiply-adds over
// the pass's k in order: its bits depend neither on M nor on which rows or strips a call
// makes, so a product split across threads in any way gives the bits one thread gives.
// Thread safety: calls that write disjoint parts of C may run at once.

#include <cstdint>

namespace platform {

// The columns of a strip.
inline constexpr std::int64_t kStripColumns = 16;
// The depth of one pass: a tile of 6 rows of A of that depth stays in the second-level
// cache while it meets four strips.
inline constexpr std::int64_t kPanelKernelDepth = 1024;

// Whether the processor runs the kernel (AVX2 and FMA).
bool panelKernelRuns();

// Packs the 16 rows of W (row-major, ldw) from `rows` into one strip, K x 16, at `strip`:
// the layout panelKernelProduct reads, for weights stored as they are. Call only where
// panelKernelRuns().
void packStrip(const float* rows, std::int64_t ldw, std::int64_t k, float* strip);

// C [M, 16 stripCount] (row-major, ldc) = A [M, K] (row-major, lda) . the strips from
// `strips` + columnBias [16 stripCount] when not null. M may be any count from 1; call only
// where panelKernelRuns().
void panelKernelProduct(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                        const float* strips, std::int64_t stripCount, float* c, std::int64_t ldc,
                        const float* columnBias);
// One pass of it, of `depth` (at most kPanelKernelDepth) values of k from `a` and from the
// strips, `stripStride` values apart: the first (C = bias or 0 + the sums) or a later one
// (C += the sums). panelKernelProduct is its passes in turn, so passes a caller makes in
// turn over the same k give its bits.
void panelKernelPass(std::int64_t m, std::int64_t depth, const float* a, std::int64_t lda,
                     const float* strips, std::int64_t stripStride, std::int64_t stripCount,
                     float* c, std::int64_t ldc, bool first, const float* columnBias);

}  // namespace platform
