#include "platform/coreml/compute/VectorMath.hpp"

namespace platform::vectormath {

// Clones for AVX-512 (x86-64-v4) and AVX2 beside the plain loop, each giving the same
// values. The clones are picked by resolvers that run while the program is being loaded,
// before a ThreadSanitizer runtime has set itself up; under ThreadSanitizer those resolvers
// crash, so that build runs the plain loops.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KV_VECTOR_CLONES
#endif

KV_VECTOR_CLONES void siluRow(const float* x, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = silu(x[i]);
}

KV_VECTOR_CLONES void sigmoidRow(const float* x, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = sigmoid(x[i]);
}

KV_VECTOR_CLONES void gluRow(const float* a, const float* b, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] / (1.0f + exp(-b[i]));
}

KV_VECTOR_CLONES float maxRow(const float* x, std::int64_t n) {
  float top[8];
  for (int j = 0; j < 8; ++j) top[j] = x[0];
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) top[j] = top[j] < x[i + j] ? x[i + j] : top[j];
  }
  for (; i < n; ++i) top[0] = top[0] < x[i] ? x[i] : top[0];
  float best = top[0];
  for (int j = 1; j < 8; ++j) best = best < top[j] ? top[j] : best;
  return best;
}

KV_VECTOR_CLONES double expRow(const float* x, float shift, float* y, std::int64_t n) {
  double acc[8] = {};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const float e = exp(x[i + j] - shift);
      y[i + j] = e;
      acc[j] += e;
    }
  }
  for (; i < n; ++i) {
    y[i] = exp(x[i] - shift);
    acc[i & 7] += y[i];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

KV_VECTOR_CLONES void scaleRow(float* y, float scale, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] *= scale;
}

KV_VECTOR_CLONES void lstmCellRow(const float* gates, float* c, float* h, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const float next = sigmoid(gates[n + i]) * c[i] + sigmoid(gates[i]) * tanh(gates[2 * n + i]);
    c[i] = next;
    h[i] = sigmoid(gates[3 * n + i]) * tanh(next);
  }
}

}  // namespace platform::vectormath
