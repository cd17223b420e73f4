#pragma once
// The runtime's matrix products, C [M, N] = op(A) [M, K] . op(B) [K, N] + beta C + bias,
// row-major with leading dimensions; also the benchmarks' yardstick, so that they time
// products the way the ops make them.
//
// A product of several rows is split into blocks of C's columns on the runtime's threads
// (ParallelFor.hpp), and one of few such blocks into bands of rows as well where that
// leaves its bits as they are, each block made on its thread alone by oneDNN, whose kernels are
// chosen at run time for the widest vector instructions the processor has: a matmul
// primitive made once for each shape of block and kept (its batch-reduce kernels copy B a
// block at a time as they go), or oneDNN's sgemm for a block too small for a primitive or
// of a shape its kernels do not take. Where oneDNN's kernels do not read packed weights
// (below), a product on them goes to the runtime's own kernel (PanelKernel.hpp) instead,
// split into strips of columns. A matrix-vector product (a decoder step), bound by
// reading the matrix, goes to the runtime's own kernel (MatrixVector.hpp) when the matrix
// is stored row by row as a linear layer's weights are, and to OpenBLAS otherwise.
// The primitives are kept in the ProductPlans of the model that runs the product, and a
// block's working memory (the primitive's scratch, and a band of rows of a block that is
// narrower than C) is bounded and taken from there too, so both leave with the model.
// A product whose blocks cannot all be made (oneDNN has no memory for its copies) throws
// platform::Error once its parts have run, on the calling thread; a caller inside the body
// of a parallelFor runs it through parallelForCatching (ParallelFor.hpp).
// Thread safety: may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The primitives made for the products of one model, at most kMostPlans shapes of block
// (beyond them blocks go the sgemm way), and the working buffers its blocks took, each at
// most kMostBlockBytes plus a primitive's scratch of at most kMostScratchBytes. All of it
// is freed with the ProductPlans. Thread safety: used by any number of threads at once.
class ProductPlans {
 public:
  static constexpr std::size_t kMostPlans = 512;
  static constexpr std::size_t kMostBlockBytes = std::size_t{8} << 20;
  static constexpr std::size_t kMostScratchBytes = std::size_t{8} << 20;

  explicit ProductPlans(std::size_t mostPlans = kMostPlans);
  ~ProductPlans();
  ProductPlans(const ProductPlans&) = delete;
  ProductPlans& operator=(const ProductPlans&) = delete;

  // The plans of products made outside any model (benchmarks, tests), kept for the process.
  static ProductPlans& unowned();

  // Shapes planned so far.
  std::size_t planCount() const;

  struct Impl;
  Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What a product adds to its result: nothing, a value per row of C (a convolution's
// output channel) or a value per column (a linear layer's output feature).
struct ProductBias {
  enum class Along { none, rows, columns } along = Along::none;
  const float* values = nullptr;
};

void matrixProduct(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                   const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc, ProductBias bias = {},
                   ProductPlans& plans = ProductPlans::unowned());

// The weights of a linear layer, W [N, K], can be packed once into column panels: panel p
// holds rows [64p, 64p + 64) of W transposed, in the very place those rows took, as strips
// of S of its columns one after the other, each a K x S row-major block. Where oneDNN's
// kernels read the panels (AVX-512), S is 64, the layout they read B in, so a product on
// packed weights copies none of them as it goes. Elsewhere, with AVX2 and FMA, the runtime's
// own kernel (PanelKernel.hpp) makes those products, on strips of 16 columns.
inline constexpr std::int64_t kPanelColumns = 64;
inline constexpr std::int64_t kPanelDepth = 16;  // K must be a multiple of it
// S, the same for the whole process.
std::int64_t panelStripColumns();

// Whether a product of M rows by weights [N, K] runs faster on packed weights: N and K fit
// the panels, the product is large enough to be split, and a kernel runs it on packed
// weights on this processor (oneDNN's primitives, asked here; or the runtime's own, which
// takes every such product). Keeps nothing.
bool panelsPay(std::int64_t m, std::int64_t n, std::int64_t k);
// Whether products on packed weights run on this processor at all.
bool panelKernelsRun();
// Whether a weight from a file, for whose products packing pays, is worth a packed copy of
// its own: only where oneDNN's kernels read the panels (AVX-512). The runtime's own kernel
// reads such a weight as stored as fast (stripProductAsStored), so there a copy would only
// cost the load its time and the process its memory.
bool packedCopiesPay();
// Whether a product of M rows by weights [N, K] stored as they are runs on the runtime's
// own kernel: where packing pays for it and that kernel makes the products on packed weights.
bool stripsPayAsStored(std::int64_t m, std::int64_t n, std::int64_t k);
// C [M, N] = A [M, K] . W^T + bias with W [N, K] as stored (row-major, ldw), on the
// runtime's own kernel, each thread packing the strips of 16 columns it reads as it goes:
// the bits of panelProduct on W packed, on any number of threads. Only where
// stripsPayAsStored(m, n, k).
void stripProductAsStored(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                          std::int64_t lda, const float* w, std::int64_t ldw, float* c,
                          std::int64_t ldc, ProductBias bias = {});
// Packs W [N, K] (N a multiple of 64, K of 16) into `out`, which may be `w` itself; in
// place it takes a panel's memory per thread, and throws platform::Error when there is none.
void packPanels(const float* w, std::int64_t n, std::int64_t k, float* out);
// Puts the 64 rows of W from `firstRow` on into `rows`; called on any of the runtime's
// threads, and may throw.
using PanelRowsReader = std::function<void(std::int64_t firstRow, float* rows)>;
// Packs W [N, K] as packPanels does, from rows that `read` puts into a panel's buffer per
// thread (weights read from a file rather than memory); throws what it throws, or
// platform::Error when there is no memory for the buffers.
void packPanelsFrom(const PanelRowsReader& read, std::int64_t n, std::int64_t k, float* out);
// C [M, N] = A [M, K] . W^T + bias, with W packed (ldc >= N).
void panelProduct(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                  const float* panels, float* c, std::int64_t ldc, ProductBias bias = {},
                  ProductPlans& plans = ProductPlans::unowned());

// The instruction set oneDNN's kernels use in this process, e.g. "avx512_core" or "avx2".
const char* productInstructionSet();

}  // namespace platform
