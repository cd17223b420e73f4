#pragma once
// The pseudo-random generator behind "uniform" constants (FORMAT.md): SplitMix64 over a
// 64-bit state. Tools use it to compute the same values a model materialises at load.
// Thread safety: a value type; one instance per thread.

#include <cstdint>

namespace platform {

class SplitMix64 {
 public:
  static constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ull;

  explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}
  // The generator of `seed` after `draws` draws: each draw only advances the state by
  // kIncrement, so any stretch of a sequence can be made on its own.
  static constexpr SplitMix64 skipped(std::uint64_t seed, std::uint64_t draws) noexcept {
    return SplitMix64(seed + draws * kIncrement);
  }

  constexpr std::uint64_t next() noexcept {
    state_ += kIncrement;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A double in [0, 1) from the top 53 bits of the next output.
  constexpr double nextUnit() noexcept {
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  }
  // The next draw of a uniform constant, in double precision: low + (high - low) * u.
  constexpr double nextUniform(double low, double high) noexcept {
    return low + (high - low) * nextUnit();
  }

 private:
  std::uint64_t state_;
};

}  // namespace platform
