#pragma once
// Element functions written in plain float arithmetic so that a loop calling them
// vectorises: no library call, no branch. Every lane computes exactly what the scalar
// form computes, so a result never depends on where a loop's vector part ends.

#include <bit>
#include <cstdint>

namespace platform::vectormath {

// e^x within about two units in the last place for x in [-87.3, 88]; below that range it
// gives e^-87.3 (about 1.2e-38), above it e^88 (about 1.7e38), and NaN for NaN. Meant
// for the activations and softmax, whose results those bounds do not change.
inline float exp(float x) {
  constexpr float kHigh = 88.0f;
  constexpr float kLow = -87.33654f;
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kLn2High = 0.693359375f;
  constexpr float kLn2Low = -2.12194440e-4f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  float v = x < kLow ? kLow : x;
  v = v > kHigh ? kHigh : v;
  // v = n ln 2 + r with n an integer and |r| <= ln 2 / 2.
  const float shifted = v * kLog2e + kRound;
  const float n = shifted - kRound;
  const float r = (v - n * kLn2High) - n * kLn2Low;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float er = (p * (r * r) + r) + 1.0f;
  // 2^n from the integer in the low bits of `shifted`.
  const std::int32_t exponent =
      std::bit_cast<std::int32_t>(shifted) - std::bit_cast<std::int32_t>(kRound);
  const float scale = std::bit_cast<float>(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(exponent + 127) << 23));
  const float result = er * scale;
  return x != x ? x : result;
}

// 1 / (1 + e^-x).
inline float sigmoid(float x) {
  return 1.0f / (1.0f + exp(-x));
}

// x · σ(x).
inline float silu(float x) {
  return x / (1.0f + exp(-x));
}

// tanh x within 1.79e-7 of it (absolute: the largest error over every float, at x = -3.9296;
// 1.2e-7 for positive x), x itself below 2^-12 in size, ±1 from about ±9 on, NaN for NaN.
inline float tanh(float x) {
  const float t = 1.0f - 2.0f / (exp(2.0f * x) + 1.0f);
  const float size = x < 0.0f ? -x : x;
  return size < 0x1p-12f ? x : t;
}

// Loops over contiguous rows, compiled for the processor's widest vectors where it has
// them (the arithmetic, and so every result, is the same on every processor).
void siluRow(const float* x, float* y, std::int64_t n);
void sigmoidRow(const float* x, float* y, std::int64_t n);
// y = a · σ(b).
void gluRow(const float* a, const float* b, float* y, std::int64_t n);
// The largest of x[0, n), n ≥ 1.
float maxRow(const float* x, std::int64_t n);
// y = e^(x − shift); returns Σ y, summed in double precision in eight interleaved
// partial sums.
double expRow(const float* x, float shift, float* y, std::int64_t n);
// y *= scale.
void scaleRow(float* y, float scale, std::int64_t n);
// One LSTM step of n cells from their gates' sums, `gates` holding n inputs, n forgets, n
// cell candidates and n outputs: c = σ(f) c + σ(i) tanh(g), h = σ(o) tanh(c).
void lstmCellRow(const float* gates, float* c, float* h, std::int64_t n);

}  // namespace platform::vectormath
