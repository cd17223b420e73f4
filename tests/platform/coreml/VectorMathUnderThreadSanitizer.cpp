// The vectorised row loops built with ThreadSanitizer, as the ThreadSanitizer build of the
// whole project builds them: the program must start (the processor dispatch of those loops
// must not run before the sanitizer is ready) and every loop must give what the element
// functions give. A plain program, not a GoogleTest one, so that nothing but these sources
// needs the sanitizer.

#include "platform/coreml/compute/VectorMath.hpp"

#include <cstdio>
#include <vector>

namespace vm = platform::vectormath;

int main() {
  constexpr int n = 37;  // a vector part and a tail on every processor
  std::vector<float> x(n), b(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = -4.0f + 0.25f * static_cast<float>(i);
    b[i] = 3.0f - 0.125f * static_cast<float>(i);
  }
  int failures = 0;
  auto expect = [&](const char* what, int i, float got, float want) {
    if (got == want) return;
    std::fprintf(stderr, "%s[%d] = %g, want %g\n", what, i, got, want);
    ++failures;
  };

  vm::siluRow(x.data(), y.data(), n);
  for (int i = 0; i < n; ++i) expect("siluRow", i, y[i], vm::silu(x[i]));
  vm::sigmoidRow(x.data(), y.data(), n);
  for (int i = 0; i < n; ++i) expect("sigmoidRow", i, y[i], vm::sigmoid(x[i]));
  vm::gluRow(x.data(), b.data(), y.data(), n);
  for (int i = 0; i < n; ++i) expect("gluRow", i, y[i], x[i] / (1.0f + vm::exp(-b[i])));
  expect("maxRow", 0, vm::maxRow(x.data(), n), x[n - 1]);
  const double sum = vm::expRow(x.data(), 1.0f, y.data(), n);
  double want = 0;
  for (int i = 0; i < n; ++i) {
    expect("expRow", i, y[i], vm::exp(x[i] - 1.0f));
    want += y[i];
  }
  if (sum < want * (1 - 1e-12) || sum > want * (1 + 1e-12)) {
    std::fprintf(stderr, "expRow sum = %g, want %g\n", sum, want);
    ++failures;
  }
  std::vector<float> scaled = x;
  vm::scaleRow(scaled.data(), 0.5f, n);
  for (int i = 0; i < n; ++i) expect("scaleRow", i, scaled[i], x[i] * 0.5f);
  // n cells whose four gates are x, b, x and b, from the states b.
  std::vector<float> gates, c = b, h(n);
  for (const auto* part : {&x, &b, &x, &b}) gates.insert(gates.end(), part->begin(), part->end());
  vm::lstmCellRow(gates.data(), c.data(), h.data(), n);
  for (int i = 0; i < n; ++i) {
    const float next = vm::sigmoid(b[i]) * b[i] + vm::sigmoid(x[i]) * vm::tanh(x[i]);
    expect("lstmCellRow c", i, c[i], next);
    expect("lstmCellRow h", i, h[i], vm::sigmoid(b[i]) * vm::tanh(next));
  }
  return failures == 0 ? 0 : 1;
}
