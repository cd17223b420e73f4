/*
 * Implements the in-memory sample source: the samples are held through a shared pointer to a const
 * vector, and windows are copied out of it with bounds checks.
 */
#include "engine/Shared/StreamingAudioSampleSource.hpp"

#include "platform/base/Error.hpp"

#include <algorithm>
#include <string>

namespace korvane {

ArrayAudioSampleSource::ArrayAudioSampleSource(std::vector<float> samples)
    : samples_(std::make_shared<const std::vector<float>>(std::move(samples))) {}

ArrayAudioSampleSource::ArrayAudioSampleSource(std::shared_ptr<const std::vector<float>> samples)
    : samples_(samples ? std::move(samples) : std::make_shared<const std::vector<float>>()) {}

std::int64_t ArrayAudioSampleSource::sampleCount() const {
  return static_cast<std::int64_t>(samples_->size());
}

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                         std::int64_t count) const {
  if (offset < 0) {
    throw platform::Error("Korvane.AudioSampleSource", 1,
                          "Cannot read samples at the negative offset " + std::to_string(offset));
  }
  const std::int64_t size = sampleCount();
  if (count <= 0 || offset >= size) return;
  // size - offset cannot overflow, unlike offset + count.
  const std::int64_t n = std::min(count, size - offset);
  std::copy_n(samples_->begin() + offset, n, destination);
}

}  // namespace korvane
