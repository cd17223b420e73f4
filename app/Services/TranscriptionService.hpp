#pragma once
// The application's one gateway to the speech engine. Holds the recognizer of the
// installed model and which model choice it was built from; loads a model set (the
// engine fetches it from the hub first when it is not complete on disk), creates and
// initialises a recognizer for it, runs one warm-up recognition, and turns captured bytes
// into text (resampled to 16 kHz, padded to at least 1.5 s).
//
// Loads do not overlap: while one runs, every further request waits for it. A request
// that waited for a load of its own model shares that load's outcome, its success or its
// error; one that waited for a load of another model then loads its own, whether that
// load succeeded or failed, so no request ever ends with another model's error. A switch
// takes the installed recognizer out, forgets its model and stores the new choice in one
// step before cleaning it up, so it never drops a recognizer that a load installed
// meanwhile, and a dictation meanwhile loads the new choice. A dictation that finds no
// recognizer loads the active choice; when a switch comes meanwhile (and takes out what
// that load installed, or the load fails) it loads the switch's choice in turn, so it
// always runs on the recognizer installed at that time. A recognizer taken out is cleaned
// up only once the recognitions that took it before have finished.
// Status texts, in order: "LOADING MODEL" (the model is on disk, AsrModelInfo::isDownloaded)
// or "DOWNLOADING <NAME>", then "INITIALIZING ENGINE", "OPTIMIZING FOR THIS COMPUTER", "READY"; a
// request that returns at once or waits reports nothing, a failed load nothing more.
//
// cancelAll() stops everything for good: the running download ends within about a second
// (also when the hub has gone silent), a long recognition at its next window, and every
// later call fails with korvane::CancellationError. It waits for the running calls no
// longer than it is told: one that ignores its stop token is named, not waited for.
//
// Owns the installed recognizer; the engine, user defaults and clock are not owned and
// must outlive the service.
// Thread safety: every operation may be called from any thread at the same time; the
// state is guarded by one lock that is never held across the engine's long calls.

#include "app/Services/SpeechEngine.hpp"
#include "app/Services/TranscriptionServiceProtocol.hpp"

#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

namespace dictello {

class TranscriptionService final : public TranscriptionServiceProtocol {
 public:
  static constexpr double targetSampleRate = 16000;
  // Recordings are padded with silence to at least this many samples (1.5 s).
  static constexpr std::size_t minimumSamples = 24000;
  // Capture rates outside this range (hertz) are refused as unusable.
  static constexpr double minimumSampleRate = 1000;
  static constexpr double maximumSampleRate = 1000000;

  TranscriptionService(SpeechEngine& engine, platform::UserDefaults& defaults,
                       platform::Clock& clock);
  TranscriptionService(const TranscriptionService&) = delete;
  TranscriptionService& operator=(const TranscriptionService&) = delete;

  // Throws the load's error.
  void loadModel(StatusCallback onStatus, ProgressCallback onProgress) override;
  // Throws TranscriptionError::invalidSampleRate for an unusable rate, the on-demand
  // load's error, TranscriptionError::modelNotLoaded when no recognizer is installed
  // after it, or the recognition's error.
  std::string transcribe(const std::vector<std::uint8_t>& audioData, double sampleRate) override;
  // Throws the load's error; afterwards no recognizer is installed and the new choice
  // stays the active one.
  void switchModel(AsrModelInfo model, StatusCallback onStatus,
                   ProgressCallback onProgress) override;

  std::optional<AsrModelInfo> currentModel() const override;
  std::optional<AsrModelInfo> loadingModel() const override;
  std::vector<std::string> cancelAll(double seconds) override;
  std::vector<std::string> runningCalls() const override;
  bool isLoading() const;
  // Requests waiting for the running load.
  std::size_t waitingRequestCount() const;

  // Linear resampling; `from` must be a positive finite rate.
  static std::vector<float> resample(const std::vector<float>& samples, double from, double to);

 private:
  void loadSpecificModel(AsrModelInfo model, const StatusCallback& onStatus,
                         const ProgressCallback& onProgress);
  // Takes the installed recognizer out and forgets its model, in one step.
  std::shared_ptr<SpeechEngine::Recognizer> takeInstalled();
  // The installed recognizer, held for a recognition until releaseHold; when there is
  // none, the active choice is loaded first (again after each switch that took out what
  // was loaded, or that came while the load failed). Throws the load's error, or
  // TranscriptionError::modelNotLoaded when a load ends with nothing installed and no
  // switch to blame.
  std::shared_ptr<SpeechEngine::Recognizer> holdForDictation();
  void releaseHold(const SpeechEngine::Recognizer* recognizer);
  // Cleans up a recognizer that was taken out, once no recognition holds it any more.
  void retire(const std::shared_ptr<SpeechEngine::Recognizer>& recognizer);
  // Ends the running load of `model`: its waiters for `model` share the outcome, the
  // others go on to load their own.
  void finishLoad(AsrModelInfo model, std::exception_ptr failure);
  // Counts a public call in, by name, for cancelAll() and runningCalls().
  class Call;

  std::stop_source stopSource_;

  SpeechEngine& engine_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;

  mutable std::mutex mutex_;
  std::shared_ptr<SpeechEngine::Recognizer> asrManager_;  // guarded by mutex_
  bool isLoading_ = false;                                // guarded by mutex_
  // A request waiting for the running load; its promise holds true when that load was
  // for the request's model and succeeded, false when it was another model's.
  struct Waiter {
    AsrModelInfo model;
    std::promise<bool> served;
  };
  std::vector<std::shared_ptr<Waiter>> loadContinuations_;  // guarded by mutex_
  std::optional<AsrModelInfo> currentModel_;                // guarded by mutex_
  std::optional<AsrModelInfo> loadingModel_;                // guarded by mutex_
  std::uint64_t switches_ = 0;                              // guarded by mutex_
  // Recognitions running on each recognizer; a taken-out one is cleaned up at zero.
  std::map<const SpeechEngine::Recognizer*, int> holders_;  // guarded by mutex_
  std::condition_variable holdReleased_;
  std::list<std::string> running_;  // guarded by mutex_; the calls that run, oldest first
  std::condition_variable callsEnded_;
};

}  // namespace dictello
