/*
 * Keeps one ProgressStream open at a time, under the emitter's mutex. startSession creates the
 * stream lazily, marks it active and seeds it with 0.0. It also registers a termination handler
 * that posts resetAndPrepareNextSession to the background tasks, which drops the ended stream and
 * opens the next one. report and finishSession write into the current stream, and failSession ends
 * it with an error.
 */
#include "engine/ASR/ProgressEmitter.hpp"

#include <algorithm>

namespace korvane {

ProgressEmitter::ProgressEmitter(BackgroundTasks& tasks) : tasks_(tasks) {}

std::shared_ptr<ProgressEmitter> ProgressEmitter::create(BackgroundTasks& tasks) {
  // make_shared cannot reach the private constructor. Shared ownership is also what lets
  // weak_from_this in startSession yield a lockable pointer for the renewal task.
  return std::shared_ptr<ProgressEmitter>(new ProgressEmitter(tasks));
}

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
  std::unique_lock lock(mutex_);
  return startSession(lock);
}

std::shared_ptr<ProgressStream> ProgressEmitter::currentStream() {
  return ensureSession();
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  // Between a stream's end and the posted renewal, stream_ still holds the ended stream, whose
  // yield drops the value.
  if (!isActive_ || !stream_) return;
  stream_->yield(std::min(std::max(progress, 0.0), 1.0));
}

void ProgressEmitter::finishSession() {
  std::unique_lock lock(mutex_);
  // With no stream, this opens a session (seeded with 0.0) and yields nothing more, so the new
  // stream stays open.
  if (!isActive_ || !stream_) {
    startSession(lock);
    return;
  }
  stream_->yield(1.0);
  // Until the posted renewal runs, stream_ keeps this ended stream, and ensureSession returns it.
  stream_->finish();
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // An already ended stream ignores this, because ProgressStream::end acts only once.
  if (stream_) stream_->finish(std::move(error));
}

std::shared_ptr<ProgressStream> ProgressEmitter::startSession(std::unique_lock<std::mutex>&) {
  // An existing stream is returned as is, whether ended or not.
  if (stream_) return stream_;
  stream_ = std::make_shared<ProgressStream>();
  isActive_ = true;
  // The handler only posts the renewal, so it may run while this lock is held.
  std::weak_ptr<ProgressEmitter> weakSelf = weak_from_this();
  BackgroundTasks* tasks = &tasks_;
  stream_->onTermination([weakSelf, tasks] {
    tasks->post([weakSelf] {
      if (auto self = weakSelf.lock()) self->resetAndPrepareNextSession();
    });
  });
  // Readers of a new session always see 0.0 first.
  stream_->yield(0.0);
  return stream_;
}

void ProgressEmitter::resetAndPrepareNextSession() {
  std::unique_lock lock(mutex_);
  // Readers holding the old stream keep it alive; only the emitter's reference is dropped.
  stream_.reset();
  isActive_ = false;
  startSession(lock);
}

}  // namespace korvane
