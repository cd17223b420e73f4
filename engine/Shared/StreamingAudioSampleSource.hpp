#pragma once
// A random-access source of 32-bit float samples (16 kHz mono), read one window at a time
// by the chunk processor, and ArrayAudioSampleSource, its in-memory form, which shares the
// caller's samples read-only.
// Thread safety: an ArrayAudioSampleSource never changes; any number of threads may read
// it at once.

#include <cstdint>
#include <memory>
#include <vector>

namespace korvane {

class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;
  // The number of samples the source holds.
  virtual std::int64_t sampleCount() const = 0;
  // Copies at most `count` samples, starting at sample index `offset`, into the first
  // places of `destination`, which holds at least `count` floats; places beyond what the
  // source holds are left as they are. Throws platform::Error when it cannot read.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples);
  explicit ArrayAudioSampleSource(std::shared_ptr<const std::vector<float>> samples);

  std::int64_t sampleCount() const override;
  // A count of zero or less, or an offset at or beyond the end, copies nothing; a request
  // reaching beyond the end is shortened. A negative offset throws platform::Error
  // (nothing is copied): shifting the read would misplace the audio.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  const std::vector<float>& samples() const { return *samples_; }

 private:
  std::shared_ptr<const std::vector<float>> samples_;  // never null
};

}  // namespace korvane
