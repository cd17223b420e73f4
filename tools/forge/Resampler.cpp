#include "tools/forge/Resampler.hpp"

#include "platform/base/Error.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>

namespace forge {
namespace {

constexpr double kZeroCrossings = 16;  // of the sinc on each side of the centre
constexpr double kPassband = 0.95;     // cut-off as a share of the lower Nyquist frequency

double sinc(double x) {
  if (std::abs(x) < 1e-12) return 1.0;
  return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

double blackman(double x) {  // x in [-1, 1]
  double phase = std::numbers::pi * (x + 1);
  return 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2 * phase);
}

}  // namespace

std::vector<float> Resampler::resample(const std::vector<float>& samples, std::int64_t fromRate,
                                       std::int64_t toRate) {
  if (fromRate < 1 || toRate < 1)
    throw platform::Error("Forge", 4, "Sample rates must be positive");
  if (fromRate == toRate) return samples;
  // Output sample n sits at input position n * fromRate / toRate; its fractional part takes
  // one of toRate / gcd values, so the kernel of each such phase is computed once.
  const std::int64_t divisor = std::gcd(fromRate, toRate);
  const std::int64_t up = toRate / divisor;
  const std::int64_t down = fromRate / divisor;
  const double cutoff =
      kPassband * std::min(1.0, static_cast<double>(up) / static_cast<double>(down));
  const auto reach =
      static_cast<std::int64_t>(std::ceil(kZeroCrossings / cutoff));  // input samples each side
  const auto taps = static_cast<std::size_t>(2 * reach + 1);
  const auto count = static_cast<std::size_t>(std::llround(
      static_cast<double>(samples.size()) * static_cast<double>(up) / static_cast<double>(down)));
  const auto inputCount = static_cast<std::int64_t>(samples.size());

  std::map<std::int64_t, std::vector<double>> kernels;  // by phase (n * down mod up)
  auto kernel = [&](std::int64_t phase) -> const std::vector<double>& {
    auto [it, inserted] = kernels.try_emplace(phase);
    if (inserted) {
      const double fraction = static_cast<double>(phase) / static_cast<double>(up);
      it->second.resize(taps);
      for (std::size_t k = 0; k < taps; ++k) {
        const double t = static_cast<double>(static_cast<std::int64_t>(k) - reach) - fraction;
        const double x = t * cutoff / kZeroCrossings;
        it->second[k] = std::abs(x) >= 1 ? 0.0 : cutoff * sinc(cutoff * t) * blackman(x);
      }
    }
    return it->second;
  };

  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    const std::int64_t position = static_cast<std::int64_t>(n) * down;
    const std::int64_t whole = position / up;
    const auto& weights = kernel(position % up);
    double sum = 0;
    for (std::size_t k = 0; k < taps; ++k) {
      const std::int64_t at = whole - reach + static_cast<std::int64_t>(k);
      if (at >= 0 && at < inputCount) sum += samples[static_cast<std::size_t>(at)] * weights[k];
    }
    out[n] = static_cast<float>(sum);
  }
  return out;
}

}  // namespace forge
