#pragma once
// An audio input for tests: the test sets the input's format, makes start fail, feeds
// buffers (from its own thread or another) and kills the stream. A running stream keeps
// the format it started with, as a real stream does, while inputFormat follows the
// test's latest setting, so a device change between start and stop can be shown.
// Thread safety: every operation may be called from any thread; the tap block runs on
// the thread that feeds the buffer, under the input's lock.

#include "platform/desktop/AudioInput.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

class FakeAudioInput final : public AudioInput {
 public:
  AudioFormat inputFormat() override;
  void installTap(std::uint32_t framesPerBuffer, AudioFormat format, TapBlock block) override;
  void removeTap() override;
  bool hasTap() const override;
  void start() override;
  void stop() override;
  void setFailureHandler(FailureHandler handler) override;

  // The input's format from now on ({48000, 1} at first).
  void setFormat(AudioFormat format);
  // The description start fails with from now on; nothing: start succeeds.
  void setStartError(std::optional<std::string> description);

  // Feeds one buffer of planar channels (all the same length) to the tap of the running
  // stream; false when nothing received it (not running, or no tap).
  bool deliver(const std::vector<std::vector<float>>& channels);
  // Feeds `frames` frames: channel 0 holds `value`, other channels hold -value.
  bool deliverConstant(std::uint32_t frames, float value);
  // Feeds a buffer that has no float samples.
  bool deliverNonFloat(std::uint32_t frames);
  // The stream dies with this description: the input stops, the tap goes, the failure
  // handler hears of it.
  void fail(const std::string& description);

  bool isRunning() const;
  // The format of the running stream (or of the last one).
  AudioFormat streamFormat() const;
  std::uint32_t tapFramesPerBuffer() const;
  std::size_t installTapCalls() const;
  std::size_t startCalls() const;

 private:
  bool deliverLocked(const AudioBuffer& buffer);

  mutable std::mutex mutex_;
  AudioFormat format_{48000, 1};           // guarded by mutex_
  AudioFormat streamFormat_;               // guarded by mutex_
  std::optional<std::string> startError_;  // guarded by mutex_
  TapBlock tap_;                           // guarded by mutex_
  std::uint32_t tapFrames_ = 0;            // guarded by mutex_
  FailureHandler failureHandler_;          // guarded by mutex_
  bool running_ = false;                   // guarded by mutex_
  std::size_t installTapCalls_ = 0;        // guarded by mutex_
  std::size_t startCalls_ = 0;             // guarded by mutex_
};

}  // namespace platform
