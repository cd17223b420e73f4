#pragma once
// A stream of progress fractions with a producer end and a reader end in one object.
// Values are buffered without limit until read; the stream ends once, normally or with an
// error, or when the reader stops listening. A termination handler, set by the producer,
// runs once when the stream ends, for whichever reason, on the thread that ended it.
// Thread safety: every operation may be called from any thread.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace korvane {

class ProgressStream {
 public:
  ProgressStream() = default;
  ProgressStream(const ProgressStream&) = delete;
  ProgressStream& operator=(const ProgressStream&) = delete;

  // Producer end. Values and ends that arrive after the stream ended are dropped.
  void yield(double value);
  void finish();
  void finish(std::exception_ptr error);
  // Runs once when the stream ends; when it has ended already, runs at once.
  void onTermination(std::function<void()> handler);

  // Reader end: the next value, blocking until one is there. Nothing once the stream has
  // ended normally (or the reader cancelled); rethrows the error of a stream that ended
  // with one, after its values.
  std::optional<double> next();
  // The reader stops listening: the stream ends and its buffered values are dropped.
  void cancel();

  bool isFinished() const;

 private:
  void end(std::unique_lock<std::mutex>& lock, std::exception_ptr error);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<double> buffer_;            // guarded by mutex_
  bool finished_ = false;                // guarded by mutex_
  std::exception_ptr error_;             // guarded by mutex_
  std::function<void()> onTermination_;  // guarded by mutex_
};

}  // namespace korvane
