#include "app/Services/AudioService.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Models/AudioError.hpp"
#include "platform/base/Error.hpp"
#include "platform/desktop/AudioInput.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace dictello {

namespace {

// A NaN or infinity from a misbehaving device or driver would make the recognizer refuse
// the whole dictation; one such sample is better heard as silence. Returns how many there were.
std::size_t replaceNonFiniteSamples(std::vector<std::uint8_t>& bytes) {
  std::size_t replaced = 0;
  for (std::size_t offset = 0; offset + sizeof(float) <= bytes.size(); offset += sizeof(float)) {
    float sample;
    std::memcpy(&sample, bytes.data() + offset, sizeof sample);
    if (std::isfinite(sample)) continue;
    sample = 0.0f;
    std::memcpy(bytes.data() + offset, &sample, sizeof sample);
    ++replaced;
  }
  return replaced;
}

}  // namespace

// What the service shares with the input's audio thread.
struct AudioService::Shared {
  std::mutex bufferLock;
  std::vector<std::uint8_t> audioBuffer;  // guarded by bufferLock
  double bufferRate = 0;                  // guarded by bufferLock: rate of the kept buffers
  std::atomic<bool> isCapturing{false};
  std::atomic<double> captureStartTime{0};
  // Set by a successful preparation, cleared when the stream fails.
  std::atomic<bool> isEngineRunning{false};
  std::atomic<double> streamRate{0};  // the format the running tap was installed with
  platform::Clock* clock = nullptr;
};

AudioService::AudioService(platform::AudioInput& input, platform::Clock& clock,
                           platform::MainQueue& mainQueue)
    : input_(input), clock_(clock), mainQueue_(mainQueue), shared_(std::make_shared<Shared>()) {
  shared_->clock = &clock_;
}

AudioService::~AudioService() {
  input_.setFailureHandler(nullptr);
  input_.removeTap();
}

void AudioService::prepare() {
  if (shared_->isEngineRunning.load()) return;
  auto format = input_.inputFormat();
  Logger::log("[AudioService] Preparing engine: %.0fHz, %d ch", format.sampleRate,
              static_cast<std::int64_t>(format.channelCount));
  if (!(format.sampleRate > 0) || format.channelCount == 0) throw AudioError::formatError();

  // A tap left from a stream that failed, or from a start that failed, is replaced.
  if (input_.hasTap()) input_.removeTap();
  std::weak_ptr<Shared> weak = shared_;
  input_.installTap(framesPerBuffer, format, [weak](const platform::AudioBuffer& buffer) {
    auto shared = weak.lock();
    if (!shared) return;
    if (!shared->isCapturing.load(std::memory_order_acquire)) return;
    if (shared->clock->uptime() - shared->captureStartTime.load() < leadingTrimSeconds) return;
    if (!buffer.floatChannelData || !buffer.floatChannelData[0]) return;
    const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.floatChannelData[0]);
    std::size_t bytes = static_cast<std::size_t>(buffer.frameLength) * sizeof(float);
    std::lock_guard lock(shared->bufferLock);
    if (shared->audioBuffer.empty()) shared->bufferRate = buffer.format.sampleRate;
    shared->audioBuffer.insert(shared->audioBuffer.end(), first, first + bytes);
  });
  input_.setFailureHandler([weak, this](const std::string& description) {
    auto shared = weak.lock();
    if (!shared) return;
    shared->isEngineRunning.store(false);
    // The audio thread does no logging: the line is written on the main thread.
    mainQueue_.async([weak, this, description] {
      if (weak.lock()) streamFailed(description);
    });
  });
  try {
    input_.start();
  } catch (...) {
    input_.removeTap();
    throw;
  }
  // The stream may run at another rate than it asked for; the input knows which.
  const double running = input_.inputFormat().sampleRate;
  shared_->streamRate.store(running > 0 ? running : format.sampleRate);
  shared_->isEngineRunning.store(true);
  Logger::log("[AudioService] Engine running \u2014 ready for instant capture");
}

void AudioService::streamFailed(const std::string& description) {
  Logger::log("[AudioService] Capture stream failed: %@", description);
}

void AudioService::startCapture() {
  if (!shared_->isEngineRunning.load()) {
    try {
      prepare();
    } catch (...) {
      Logger::log("[AudioService] Failed to prepare: %@", platform::describeCurrentException());
      return;
    }
  }
  {
    std::lock_guard lock(shared_->bufferLock);
    shared_->audioBuffer.clear();
    shared_->bufferRate = 0;
  }
  shared_->captureStartTime.store(clock_.uptime());
  shared_->isCapturing.store(true, std::memory_order_release);
  Logger::log("[AudioService] Capture ON");
}

std::optional<CapturedAudio> AudioService::stopCapture() {
  if (!shared_->isCapturing.load()) return std::nullopt;
  shared_->isCapturing.store(false);
  CapturedAudio audio;
  {
    std::lock_guard lock(shared_->bufferLock);
    audio.data.swap(shared_->audioBuffer);
    audio.sampleRate = shared_->bufferRate;
    shared_->bufferRate = 0;
  }
  if (audio.data.empty()) audio.sampleRate = captureSampleRate();
  const std::size_t replaced = replaceNonFiniteSamples(audio.data);
  double duration =
      static_cast<double>(audio.data.size()) / (4.0 * std::max(audio.sampleRate, 1.0));
  Logger::log("[AudioService] Capture OFF \u2014 %d bytes (%.1fs)",
              static_cast<std::int64_t>(audio.data.size()), duration);
  if (replaced > 0) {
    Logger::log("[AudioService] Replaced %d samples that were not finite numbers with 0",
                static_cast<std::int64_t>(replaced));
  }
  if (audio.data.empty()) return std::nullopt;
  return audio;
}

double AudioService::captureSampleRate() const {
  if (shared_->isEngineRunning.load()) return shared_->streamRate.load();
  return input_.inputFormat().sampleRate;
}

}  // namespace dictello
