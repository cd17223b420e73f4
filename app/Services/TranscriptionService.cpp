/*
 * Turns captured float bytes into text through a recognizer that it loads on demand, and lets only
 * one model load run at a time. Each public call is counted in by a Call object, whose name
 * cancelAll and runningCalls report. loadModel and switchModel both go through loadSpecificModel,
 * which either claims the load or queues a Waiter whose promise finishLoad settles. A successful
 * load installs its recognizer under the lock and retires the one before, and a retired recognizer
 * is cleaned up only when the holds taken by holdForDictation are released. The switches_ counter
 * lets holdForDictation tell a load that a switch undid apart from a real failure.
 */
#include "app/Services/TranscriptionService.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Extensions/StringExtensions.hpp"
#include "app/Models/TranscriptionError.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "platform/base/Error.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace dictello {
namespace {

// Callers' callbacks must not break a load: anything they throw is dropped.
void report(const TranscriptionServiceProtocol::StatusCallback& onStatus, const std::string& text) {
  if (!onStatus) return;
  try {
    onStatus(text);
  } catch (...) {
  }
}

}  // namespace

TranscriptionService::TranscriptionService(SpeechEngine& engine, platform::UserDefaults& defaults,
                                           platform::Clock& clock)
    : engine_(engine), defaults_(defaults), clock_(clock) {}

// Each Call removes exactly its own entry through the stored list iterator, which other inserts
// and erases never invalidate, so two calls with the same name each remove their own.
class TranscriptionService::Call {
 public:
  Call(TranscriptionService& service, const char* name) : service_(service) {
    std::lock_guard lock(service_.mutex_);
    entry_ = service_.running_.insert(service_.running_.end(), name);
  }
  ~Call() {
    {
      std::lock_guard lock(service_.mutex_);
      service_.running_.erase(entry_);
    }
    // Notifies after the lock is released, so cancelAll wakes and checks running_ again under its
    // own lock.
    service_.callsEnded_.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  TranscriptionService& service_;
  std::list<std::string>::iterator entry_;
};

std::vector<std::string> TranscriptionService::cancelAll(double seconds) {
  // Requested before the wait, so every stop token taken from stopSource_ from now on is already
  // stopped; a negative bound is treated as 0, which means no wait.
  stopSource_.request_stop();
  std::unique_lock lock(mutex_);
  // A call that ignores its stop token is not waited for past the bound.
  callsEnded_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                       [this] { return running_.empty(); });
  // The calls still running when the bound ran out, oldest first; the list is empty when all of
  // them ended in time.
  return {running_.begin(), running_.end()};
}

std::vector<std::string> TranscriptionService::runningCalls() const {
  std::lock_guard lock(mutex_);
  return {running_.begin(), running_.end()};
}

std::optional<AsrModelInfo> TranscriptionService::currentModel() const {
  std::lock_guard lock(mutex_);
  return currentModel_;
}

std::optional<AsrModelInfo> TranscriptionService::loadingModel() const {
  std::lock_guard lock(mutex_);
  return loadingModel_;
}

bool TranscriptionService::isLoading() const {
  std::lock_guard lock(mutex_);
  return isLoading_;
}

std::size_t TranscriptionService::waitingRequestCount() const {
  std::lock_guard lock(mutex_);
  return loadContinuations_.size();
}

std::shared_ptr<SpeechEngine::Recognizer> TranscriptionService::takeInstalled() {
  std::lock_guard lock(mutex_);
  currentModel_.reset();
  return std::move(asrManager_);
}

std::shared_ptr<SpeechEngine::Recognizer> TranscriptionService::holdForDictation() {
  // The switch count before the latest load that succeeded.
  std::optional<std::uint64_t> loadedAt;
  // Each pass either returns the installed recognizer with its hold count raised, or loads the
  // active choice and then tries again.
  for (;;) {
    std::uint64_t switches = 0;
    {
      std::lock_guard lock(mutex_);
      if (asrManager_) {
        ++holders_[asrManager_.get()];
        return asrManager_;
      }
      // Example: a load succeeds while switches_ is 3, so loadedAt becomes 3; if nothing is
      // installed and switches_ is still 3, the call throws; if a switch raised it to 4, the loop
      // loads again.
      if (loadedAt == switches_) throw TranscriptionError::modelNotLoaded();
      switches = switches_;
    }
    try {
      // loadModel reads the active choice from the defaults when it runs, so after a switch it
      // loads the switch's model.
      loadModel(nullptr, nullptr);
      loadedAt = switches;
    } catch (...) {
      // After a switch the choice it stored decides, not the failure of the one before.
      std::lock_guard lock(mutex_);
      // Rethrows when the service is cancelled or no switch came during the failed load; otherwise
      // it forgets the earlier success, so the next pass loads the switch's choice.
      if (stopSource_.stop_requested() || switches_ == switches) throw;
      loadedAt.reset();
    }
  }
}

void TranscriptionService::releaseHold(const SpeechEngine::Recognizer* recognizer) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(recognizer);
  // The entry is erased at zero, so retire's count check sees it as free; a pointer that has no
  // entry is ignored.
  if (it != holders_.end() && --it->second == 0) holders_.erase(it);
  holdReleased_.notify_all();
}

void TranscriptionService::retire(const std::shared_ptr<SpeechEngine::Recognizer>& recognizer) {
  {
    // A recognition that took the recognizer before it was taken out finishes on it first.
    std::unique_lock lock(mutex_);
    // The wait has no timeout: a recognition that never returns keeps the caller here.
    holdReleased_.wait(lock, [&] { return holders_.count(recognizer.get()) == 0; });
  }
  // Cleanup runs outside the lock, so other calls are not blocked while it runs.
  recognizer->cleanup();
}

void TranscriptionService::loadModel(StatusCallback onStatus, ProgressCallback onProgress) {
  const Call call(*this, "a model load");
  loadSpecificModel(AsrModelInfo::activeModel(defaults_), onStatus, onProgress);
}

void TranscriptionService::switchModel(AsrModelInfo model, StatusCallback onStatus,
                                       ProgressCallback onProgress) {
  const Call call(*this, "a model switch");
  std::shared_ptr<SpeechEngine::Recognizer> previous;
  {
    // The new choice is stored in the same step, so a dictation that finds no recognizer
    // from here on loads the new model, never the old one again.
    std::lock_guard lock(mutex_);
    currentModel_.reset();
    previous = std::move(asrManager_);
    AsrModelInfo::setActiveModel(defaults_, model);
    ++switches_;
  }
  // Waits for the recognitions that hold the previous recognizer before loading the new model;
  // this call stays counted the whole time.
  if (previous) retire(previous);
  loadSpecificModel(model, onStatus, onProgress);
}

void TranscriptionService::finishLoad(AsrModelInfo model, std::exception_ptr failure) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    // isLoading_ is cleared before the waiters wake, so the first of them to return can claim the
    // next load.
    std::lock_guard lock(mutex_);
    isLoading_ = false;
    loadingModel_.reset();
    waiters.swap(loadContinuations_);
  }
  // Waiters are settled after the lock is released. Example: a load of A ends while waiters for A
  // and B are queued: A's waiter gets true or A's error, and B's gets false and loops to load B.
  for (auto& waiter : waiters) {
    if (waiter->model != model) {
      waiter->served.set_value(false);
    } else if (failure) {
      waiter->served.set_exception(failure);
    } else {
      waiter->served.set_value(true);
    }
  }
}

void TranscriptionService::loadSpecificModel(AsrModelInfo model, const StatusCallback& onStatus,
                                             const ProgressCallback& onProgress) {
  // Returns if the model is already installed, claims the load if none runs, and otherwise queues
  // a Waiter and blocks on its future.
  for (;;) {
    std::future<bool> running;
    {
      std::lock_guard lock(mutex_);
      if (currentModel_ == model && asrManager_) return;
      if (!isLoading_) {
        isLoading_ = true;
        loadingModel_ = model;
        break;
      }
      auto waiter = std::make_shared<Waiter>(Waiter{model, {}});
      running = waiter->served.get_future();
      loadContinuations_.push_back(std::move(waiter));
    }
    if (running.get()) return;  // throws the error of a failed load of this model
    // The load waited for was another model's, whatever its outcome: this one's is next.
  }

  // From here this thread owns the load, and finishLoad ends it on both the failure path and the
  // success path.
  double start = clock_.uptime();
  auto name = model.displayName();
  const std::stop_token stopToken = stopSource_.get_token();
  std::shared_ptr<SpeechEngine::Recognizer> recognizer;
  try {
    // A cancelled service stops here, before any status is reported or any download starts.
    korvane::checkCancellation(stopToken);
    if (model.isDownloaded()) {
      report(onStatus, "LOADING MODEL");
      Logger::log("[Transcription] Loading %@ from cache...", name);
    } else {
      report(onStatus, "DOWNLOADING " + uppercased(name));
      Logger::log("[Transcription] Downloading %@...", name);
    }
    // Exceptions thrown by the progress callback are dropped, as report drops those of the status
    // callback.
    auto models = engine_.downloadAndLoad(
        model.korvaneVersion(),
        [&onProgress](const ModelLoadProgress& progress) {
          if (!onProgress) return;
          try {
            onProgress(progress);
          } catch (...) {
          }
        },
        stopToken);
    report(onStatus, "INITIALIZING ENGINE");
    recognizer = engine_.makeRecognizer();
    recognizer->initialize(std::move(models));
  } catch (...) {
    // Every failure, cancellation included, settles the queued waiters before it is rethrown, so
    // no queued request blocks forever.
    auto failure = std::current_exception();
    Logger::log("[Transcription] Model load failed: %@", platform::describeCurrentException());
    finishLoad(model, failure);
    throw;
  }

  // Any recognizer still installed is taken out and retired before the new one goes in, which
  // waits for its recognitions to end.
  if (auto previous = takeInstalled()) retire(previous);
  {
    std::lock_guard lock(mutex_);
    // Installed before the warm-up, so dictations can use it at once; the requests queued for this
    // load are released only after the warm-up, by finishLoad.
    asrManager_ = recognizer;
    currentModel_ = model;
  }
  Logger::log("[Transcription] %@ ready in %.1fs", name, clock_.uptime() - start);

  report(onStatus, "OPTIMIZING FOR THIS COMPUTER");
  try {
    // One second of silence at 16 kHz; the stop token lets cancelAll cut it short.
    recognizer->transcribe(std::vector<float>(16000, 0.0f), stopToken);
  } catch (...) {
    // A failed warm-up changes nothing: the recognizer is ready all the same.
  }
  report(onStatus, "READY");
  finishLoad(model, nullptr);
}

std::string TranscriptionService::transcribe(const std::vector<std::uint8_t>& audioData,
                                             double sampleRate) {
  // NaN and infinities fail isfinite; for example, 500 Hz or 2,000,000 Hz is refused before any
  // Call is counted.
  if (!std::isfinite(sampleRate) || sampleRate < minimumSampleRate ||
      sampleRate > maximumSampleRate) {
    throw TranscriptionError::invalidSampleRate(sampleRate);
  }
  const Call call(*this, "a recognition");
  const std::stop_token stopToken = stopSource_.get_token();
  // Checked before any hold is taken or any load starts.
  korvane::checkCancellation(stopToken);
  auto recognizer = holdForDictation();
  // Until the recognition is over, a switch or load waits before it cleans this one up.
  struct Hold {
    TranscriptionService& service;
    const SpeechEngine::Recognizer* recognizer;
    ~Hold() { service.releaseHold(recognizer); }
  } hold{*this, recognizer.get()};

  // Bytes beyond the last whole float are dropped, so 10 bytes give 2 samples; they are copied
  // with memcpy rather than reinterpreted in place.
  std::vector<float> samples(audioData.size() / sizeof(float));
  if (!samples.empty())
    std::memcpy(samples.data(), audioData.data(), samples.size() * sizeof(float));
  // Rates within 1 Hz of 16 kHz are used as they are, while 44100 Hz, for example, is resampled.
  if (std::abs(sampleRate - targetSampleRate) > 1) {
    samples = resample(samples, sampleRate, targetSampleRate);
  }
  // Example: 0.5 s at 16 kHz is 8000 samples, padded with 16000 zeros to reach 24000.
  if (samples.size() < minimumSamples) samples.resize(minimumSamples, 0.0f);
  Logger::log("[Transcription] Transcribing %d samples (%.1fs)...",
              static_cast<std::int64_t>(samples.size()),
              static_cast<double>(samples.size()) / targetSampleRate);

  double start = clock_.uptime();
  auto result = recognizer->transcribe(samples, stopToken);
  // The vocabulary comes from a downloaded file: no control character of it may reach the
  // focused application, nor the word count.
  auto text = trimmingWhitespaceAndNewlines(removingControlCharacters(result.text));
  Logger::log("[Transcription] Done in %.2fs: \"%@\" (confidence: %.2f)", clock_.uptime() - start,
              text, static_cast<double>(result.confidence));
  return text;
}

std::vector<float> TranscriptionService::resample(const std::vector<float>& samples, double from,
                                                  double to) {
  // Output length is the input length divided by the ratio, rounded down. Example: 4 samples from
  // 32000 to 16000 give a ratio of 2 and 2 outputs, s[0] and s[2].
  double ratio = from / to;
  auto count = static_cast<std::size_t>(static_cast<double>(samples.size()) / ratio);
  std::vector<float> output(count, 0.0f);
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < count; ++i) {
    double position = static_cast<double>(i) * ratio;
    auto j = static_cast<std::size_t>(position);
    auto frac = static_cast<float>(position - static_cast<double>(j));
    // Example: 2 samples from 8000 to 16000 give a ratio of 0.5 and 4 outputs; output 3 sits at
    // position 1.5, where no next sample exists, so it repeats s[1].
    if (j + 1 < n) {
      float a = samples[j] * (1.0f - frac);
      float b = samples[j + 1] * frac;
      output[i] = a + b;
    } else if (j < n) {
      output[i] = samples[j];
    }
  }
  return output;
}

}  // namespace dictello
