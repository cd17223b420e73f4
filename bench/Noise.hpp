#pragma once
// Uniform noise in [-amplitude, amplitude], the same for a seed on every run: audio samples
// and operands for the benchmarks.

#include <cstddef>
#include <random>
#include <vector>

namespace benchsupport {

inline std::vector<float> noise(std::size_t count, unsigned seed, float amplitude = 0.3f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> values(count);
  for (auto& v : values) v = uniform(generator);
  return values;
}

}  // namespace benchsupport
