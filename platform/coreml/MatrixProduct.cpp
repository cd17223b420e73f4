#include "platform/coreml/MatrixProduct.hpp"

#include "platform/coreml/ParallelFor.hpp"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>

// OpenMP's own call (libgomp, which oneDNN runs on): the calling thread's team size.
extern "C" void omp_set_num_threads(int);

namespace platform {
namespace {

int blasInt(std::int64_t v) {
  return static_cast<int>(v);
}

// One block of the product on the calling thread. oneDNN runs its products on OpenMP
// threads; the runtime's threads already split the product, so each thread that calls it
// asks OpenMP for one thread (a count each thread keeps for itself), and no OpenMP team
// ever spins beside the runtime's threads.
void productBlock(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                  const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                  float* c, std::int64_t ldc) {
  thread_local const bool serial = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)serial;
  dnnl_sgemm(transposeA ? 'T' : 'N', transposeB ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb, beta, c,
             ldc);
}

void addBias(const ProductBias& bias, std::int64_t m, std::int64_t first, std::int64_t columns,
             float* c, std::int64_t ldc) {
  if (bias.along == ProductBias::Along::none) return;
  for (std::int64_t i = 0; i < m; ++i) {
    float* row = c + i * ldc;
    if (bias.along == ProductBias::Along::rows) {
      const float v = bias.values[i];
      for (std::int64_t j = 0; j < columns; ++j) row[j] += v;
    } else {
      const float* v = bias.values + first;
      for (std::int64_t j = 0; j < columns; ++j) row[j] += v[j];
    }
  }
}

}  // namespace

void matrixProduct(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                   const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc, ProductBias bias) {
  if (m == 1 && !transposeA) {
    cblas_sgemv(CblasRowMajor, transposeB ? CblasNoTrans : CblasTrans, blasInt(transposeB ? n : k),
                blasInt(transposeB ? k : n), 1.0f, b, blasInt(ldb), a, 1, beta, c, 1);
    addBias(bias, 1, 0, n, c, ldc);
    return;
  }
  // Blocks of 48 columns, the width of oneDNN's AVX-512 kernel (three of its AVX2
  // kernel's 16 columns and 24-column half-kernels); a part is worth a thread from 2^19
  // multiply-adds. Each block packs the few rows of A again, a few per cent of its work,
  // and gets its bias while it is still in cache.
  constexpr std::int64_t kColumns = 48;
  const std::int64_t blocks = (n + kColumns - 1) / kColumns;
  const std::int64_t work = std::max<std::int64_t>(1, m * k * kColumns);
  parallelFor(blocks, std::max<std::int64_t>(1, (std::int64_t{1} << 19) / work),
              [&](std::int64_t begin, std::int64_t end) {
                const std::int64_t first = begin * kColumns;
                const std::int64_t columns = std::min(n, end * kColumns) - first;
                productBlock(transposeA, transposeB, m, columns, k, a, lda,
                             b + (transposeB ? first * ldb : first), ldb, beta, c + first, ldc);
                addBias(bias, m, first, columns, c + first, ldc);
              });
}

const char* productInstructionSet() {
  switch (dnnl_get_effective_cpu_isa()) {
    case dnnl_cpu_isa_sse41:
      return "sse41";
    case dnnl_cpu_isa_avx:
      return "avx";
    case dnnl_cpu_isa_avx2:
      return "avx2";
    case dnnl_cpu_isa_avx512_core:
      return "avx512_core";
    case dnnl_cpu_isa_avx512_core_vnni:
      return "avx512_core_vnni";
    case dnnl_cpu_isa_avx512_core_bf16:
      return "avx512_core_bf16";
    default:
      return "other";
  }
}

}  // namespace platform
