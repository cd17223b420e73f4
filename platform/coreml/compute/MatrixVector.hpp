#pragma once
// The runtime's matrix-vector product, y [N] = W [N, K] . x [K] + beta y, with W row-major
// (row stride ldw): a decoder or joint step, bound by reading W once. Eight rows at a time,
// each summed in vector lanes over the whole of K, so W streams in eight sequences and x
// stays in registers' reach; a row's sum never depends on how many threads share the
// product or where its part begins, so every thread count gives the same bits. Rows are
// split in blocks of eight on the runtime's threads (ParallelFor.hpp) once the product is
// large enough to pay for them.
// The kernel is chosen at run time for the widest vectors the processor has (AVX-512,
// AVX2 with FMA, or plain loops); each gives its own rounding of the same sums.
// Thread safety: may be called from any thread.

#include <cstdint>

namespace platform {

enum class MatrixVectorKernel { avx512, avx2, plain };

// Whether this processor runs the kernel; the product uses the first of the list above
// that it runs.
bool matrixVectorKernelRuns(MatrixVectorKernel kernel);

// y = W . x + beta y (y is not read when beta is 0), n >= 0, k >= 0, ldw >= k. y must not
// overlap x or W: rows are written while later rows still read x, so the product cannot be
// made in place.
void matrixVectorProduct(std::int64_t n, std::int64_t k, const float* w, std::int64_t ldw,
                         const float* x, float beta, float* y);

// The same product with the given kernel, on the calling thread alone; for tests (the
// kernel must run on this processor).
void matrixVectorProductWith(MatrixVectorKernel kernel, std::int64_t n, std::int64_t k,
                             const float* w, std::int64_t ldw, const float* x, float beta,
                             float* y);

}  // namespace platform
