#pragma once
// Publishes the progress of one long transcription as a ProgressStream: a session opens
// with 0.0, carries clamped reports, and ends with 1.0 (finishSession) or with the
// transcription's error (failSession). When a session's stream has ended, a background
// task opens the next session, so a stream is always at hand for the next transcription.
// The emitter owns the current stream; readers share it.
// Thread safety: operations run one at a time under the emitter's lock; any thread may
// call them. Create emitters with create(): the renewal task holds the emitter weakly.

#include "engine/ASR/BackgroundTasks.hpp"
#include "engine/ASR/ProgressStream.hpp"

#include <exception>
#include <memory>
#include <mutex>

namespace korvane {

class ProgressEmitter : public std::enable_shared_from_this<ProgressEmitter> {
 public:
  // `tasks` runs the renewals; not owned, must outlive the emitter's renewals.
  static std::shared_ptr<ProgressEmitter> create(
      BackgroundTasks& tasks = BackgroundTasks::shared());

  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // The current stream, opening a session first when there is none.
  std::shared_ptr<ProgressStream> ensureSession();
  std::shared_ptr<ProgressStream> currentStream();
  // Yields the value clamped to 0...1 while a session is active.
  void report(double progress);
  // Yields 1.0 and ends the stream normally; without an active session, opens one.
  void finishSession();
  // Ends the current stream with the error, if there is a stream.
  void failSession(std::exception_ptr error);

 private:
  explicit ProgressEmitter(BackgroundTasks& tasks);
  std::shared_ptr<ProgressStream> startSession(std::unique_lock<std::mutex>& lock);
  void resetAndPrepareNextSession();

  BackgroundTasks& tasks_;
  std::mutex mutex_;
  std::shared_ptr<ProgressStream> stream_;  // guarded by mutex_; producer and reader end
  bool isActive_ = false;                   // guarded by mutex_
};

}  // namespace korvane
