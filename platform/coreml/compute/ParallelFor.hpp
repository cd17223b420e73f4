#pragma once
// The runtime's own threads, for the ops the matrix library does not run: element-wise
// arithmetic, reductions, normalisations, copies and the batches of batched products.
// parallelFor splits a range into about equal parts and runs them on up to
// runtimeThreads() threads, the caller's included; the workers are made on first use
// and then wait, briefly spinning, for the next range. One range runs at a time: a
// second caller that arrives meanwhile (another model's prediction) runs its range on
// its own thread instead of waiting.
// runtimeThreads() is the matrix library's thread count, so one setting
// (OPENBLAS_NUM_THREADS, or the default cap of BlasThreads.hpp) governs both.
// Thread safety: every function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace platform {

// How many threads the runtime's ops use, at least 1.
int runtimeThreads();

// Runs the matrix library single-threaded while it lives, for products made on the
// runtime's threads side by side; nests, and runtimeThreads() is unchanged meanwhile.
class SerialBlasScope {
 public:
  SerialBlasScope();
  ~SerialBlasScope();
  SerialBlasScope(const SerialBlasScope&) = delete;
  SerialBlasScope& operator=(const SerialBlasScope&) = delete;
};

// A non-owning reference to a callable body(begin, end); no allocation.
class RangeBody {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeBody>>>
  RangeBody(F& f)
      : object_(&f),
        call_([](void* o, std::int64_t b, std::int64_t e) { (*static_cast<F*>(o))(b, e); }) {}
  void operator()(std::int64_t begin, std::int64_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, std::int64_t, std::int64_t);
};

// Calls body(begin, end) over disjoint parts covering [0, count), each part at least
// `grain` items (except when count is smaller), and returns once every part has run.
// The body must not throw.
void parallelForRange(std::int64_t count, std::int64_t grain, RangeBody body);

// Whether the calling thread is running parts of a range on the runtime's threads: a range
// it starts meanwhile runs on it alone.
bool insideParallelFor();

template <typename F>
void parallelFor(std::int64_t count, std::int64_t grain, F&& body) {
  auto& f = body;
  parallelForRange(count, grain, RangeBody(f));
}

// parallelFor for a body that may throw (one that runs matrix products): the parts after
// a failure skip their work, and once every part has run the first exception is thrown
// again on the calling thread.
template <typename F>
void parallelForCatching(std::int64_t count, std::int64_t grain, F&& body) {
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr first;
  parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) noexcept {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      body(begin, end);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first) first = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (first) std::rethrow_exception(first);
}

}  // namespace platform
