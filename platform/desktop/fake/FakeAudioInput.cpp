/*
 * Implements the test audio input as state behind one mutex: every method locks it, the tap block
 * runs while it is held, and only the failure handler runs after it is released. start copies the
 * current format into streamFormat_, which every later buffer carries whatever setFormat does
 * meanwhile.
 */
#include "platform/desktop/fake/FakeAudioInput.hpp"

#include "platform/base/Error.hpp"

#include <algorithm>

namespace platform {

AudioFormat FakeAudioInput::inputFormat() {
  std::lock_guard lock(mutex_);
  return format_;
}

void FakeAudioInput::installTap(std::uint32_t framesPerBuffer, AudioFormat, TapBlock block) {
  std::lock_guard lock(mutex_);
  ++installTapCalls_;
  // The call is counted before the check, so a rejected second install still shows in
  // installTapCalls; the format argument is ignored and buffers carry the stream's format.
  if (tap_) throw Error("AudioInput", 1, "A tap is already installed on the input");
  tap_ = std::move(block);
  tapFrames_ = framesPerBuffer;
}

void FakeAudioInput::removeTap() {
  std::lock_guard lock(mutex_);
  tap_ = nullptr;
}

bool FakeAudioInput::hasTap() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(tap_);
}

void FakeAudioInput::start() {
  std::lock_guard lock(mutex_);
  ++startCalls_;
  // A running input returns here without consulting the start error; a failing start throws and
  // leaves the input stopped with its stream format unchanged.
  if (running_) return;
  if (startError_) throw Error("AudioInput", 2, *startError_);
  running_ = true;
  streamFormat_ = format_;
}

void FakeAudioInput::stop() {
  std::lock_guard lock(mutex_);
  // The tap is kept, so a later start delivers to it again.
  running_ = false;
}

void FakeAudioInput::setFailureHandler(FailureHandler handler) {
  std::lock_guard lock(mutex_);
  failureHandler_ = std::move(handler);
}

void FakeAudioInput::setFormat(AudioFormat format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void FakeAudioInput::setStartError(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(description);
}

bool FakeAudioInput::deliverLocked(const AudioBuffer& buffer) {
  if (!running_ || !tap_) return false;
  // The tap runs under the non-recursive lock, so a tap that calls back into this input would
  // block forever.
  tap_(buffer);
  return true;
}

bool FakeAudioInput::deliver(const std::vector<std::vector<float>>& channels) {
  // The pointer array is built before locking and stays valid for the call because the caller's
  // vectors outlive it; the frame count comes from channel 0, and no channels give zero frames.
  std::vector<const float*> pointers;
  for (const auto& channel : channels) pointers.push_back(channel.data());
  std::lock_guard lock(mutex_);
  AudioBuffer buffer;
  buffer.floatChannelData = pointers.data();
  buffer.frameLength = channels.empty() ? 0 : static_cast<std::uint32_t>(channels[0].size());
  buffer.format = streamFormat_;
  return deliverLocked(buffer);
}

bool FakeAudioInput::deliverConstant(std::uint32_t frames, float value) {
  std::uint32_t channelCount = 0;
  {
    std::lock_guard lock(mutex_);
    // The lock is dropped before deliver takes it again, as std::mutex cannot be taken twice; at
    // least one channel so channels[0] exists. E.g. two channels, 3 frames, 0.5: channel 0 holds
    // three 0.5, channel 1 three -0.5.
    channelCount = std::max<std::uint32_t>(streamFormat_.channelCount, 1);
  }
  std::vector<std::vector<float>> channels(channelCount, std::vector<float>(frames, -value));
  channels[0].assign(frames, value);
  return deliver(channels);
}

bool FakeAudioInput::deliverNonFloat(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  AudioBuffer buffer;
  // No float data is set, so the tap sees the buffer's default channel pointer alongside a frame
  // count.
  buffer.frameLength = frames;
  buffer.format = streamFormat_;
  return deliverLocked(buffer);
}

void FakeAudioInput::fail(const std::string& description) {
  FailureHandler handler;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    tap_ = nullptr;
    // The handler is copied under the lock and called after release, so it may restart the input
    // or install a new tap without blocking.
    handler = failureHandler_;
  }
  if (handler) handler(description);
}

bool FakeAudioInput::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

AudioFormat FakeAudioInput::streamFormat() const {
  std::lock_guard lock(mutex_);
  return streamFormat_;
}

std::uint32_t FakeAudioInput::tapFramesPerBuffer() const {
  std::lock_guard lock(mutex_);
  return tapFrames_;
}

std::size_t FakeAudioInput::installTapCalls() const {
  std::lock_guard lock(mutex_);
  return installTapCalls_;
}

std::size_t FakeAudioInput::startCalls() const {
  std::lock_guard lock(mutex_);
  return startCalls_;
}

}  // namespace platform
