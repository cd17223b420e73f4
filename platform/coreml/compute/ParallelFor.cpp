#include "platform/coreml/compute/ParallelFor.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_PAUSE() _mm_pause()
#else
#define KV_PAUSE() std::this_thread::yield()
#endif

namespace platform {
namespace {

std::mutex gBlasMutex;
int gSerialDepth = 0;   // guarded by gBlasMutex
int gSavedThreads = 1;  // guarded by gBlasMutex

// Spins this many pauses (some tens of microseconds) before a worker sleeps, so the ops
// of one prediction, which follow each other closely, do not pay a wake-up each.
constexpr int kSpins = 4000;
constexpr int kPartsPerThread = 4;

thread_local int tInsideParts = 0;

// Marks the calling thread as running parts of the pool's range while it lives.
class InsideParts {
 public:
  InsideParts() { ++tInsideParts; }
  ~InsideParts() { --tInsideParts; }
  InsideParts(const InsideParts&) = delete;
  InsideParts& operator=(const InsideParts&) = delete;
};

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // Runs `parts` parts of the range on `threads` threads. False when another range is
  // running: the caller then runs its range itself.
  bool run(int threads, int parts, std::int64_t count, RangeBody body) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    while (static_cast<int>(workers_.size()) < threads - 1) {
      // The worker starts from the generation before this range's: one that starts late
      // (even after the pool began to stop) still sees that something happened.
      workers_.emplace_back([this, seen = generation_.load()] { work(seen); });
    }
    body_ = &body;
    count_ = count;
    parts_ = parts;
    nextPart_.store(0);
    pending_.store(threads - 1);
    seats_.store(threads - 1, std::memory_order_release);
    {
      std::lock_guard lock(mutex_);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    runParts();
    // Seats no worker has taken yet are not waited for: every part has run.
    pending_.fetch_sub(seats_.exchange(0, std::memory_order_acq_rel), std::memory_order_acq_rel);
    for (int spin = 0; pending_.load(std::memory_order_acquire) != 0; ++spin) {
      if (spin < kSpins) {
        KV_PAUSE();
      } else {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_.load() == 0; });
      }
    }
    return true;
  }

 private:
  void runParts() {
    InsideParts inside;
    for (;;) {
      const int part = nextPart_.fetch_add(1);
      if (part >= parts_) return;
      const std::int64_t begin = count_ * part / parts_;
      const std::int64_t end = count_ * (part + 1) / parts_;
      if (begin < end) (*body_)(begin, end);
    }
  }

  bool claimSeat() {
    int seats = seats_.load(std::memory_order_acquire);
    while (seats > 0 &&
           !seats_.compare_exchange_weak(seats, seats - 1, std::memory_order_acq_rel)) {
    }
    return seats > 0;
  }

  void work(std::uint64_t seen) {
    for (;;) {
      std::uint64_t now = generation_.load(std::memory_order_acquire);
      for (int spin = 0; now == seen && spin < kSpins; ++spin) {
        KV_PAUSE();
        now = generation_.load(std::memory_order_acquire);
      }
      if (now == seen) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        now = generation_.load();
      }
      seen = now;
      if (stopping_) return;
      // Only as many workers as the range has seats join it; the others sit it out.
      if (!claimSeat()) continue;
      runParts();
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);
        done_.notify_one();
      }
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;  // touched only while busy_ is held, and at exit
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
  const RangeBody* body_ = nullptr;
  std::int64_t count_ = 0;
  int parts_ = 0;
  std::atomic<int> nextPart_{0};
  std::atomic<int> pending_{0};
  std::atomic<int> seats_{0};
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

int runtimeThreads() {
  std::lock_guard lock(gBlasMutex);
  return std::max(1, gSerialDepth ? gSavedThreads : openblas_get_num_threads());
}

SerialBlasScope::SerialBlasScope() {
  std::lock_guard lock(gBlasMutex);
  if (gSerialDepth++ == 0) {
    gSavedThreads = openblas_get_num_threads();
    if (gSavedThreads > 1) openblas_set_num_threads(1);
  }
}

SerialBlasScope::~SerialBlasScope() {
  std::lock_guard lock(gBlasMutex);
  if (--gSerialDepth == 0 && gSavedThreads > 1) openblas_set_num_threads(gSavedThreads);
}

void parallelForRange(std::int64_t count, std::int64_t grain, RangeBody body) {
  if (count <= 0) return;
  const std::int64_t most = std::max<std::int64_t>(1, count / std::max<std::int64_t>(1, grain));
  const int threads = static_cast<int>(std::min<std::int64_t>(runtimeThreads(), most));
  // A few parts per thread, taken in turn: a thread the machine holds back (another
  // process, a late wake-up) then delays only a small part while the others take the rest.
  const int parts =
      static_cast<int>(std::min<std::int64_t>(std::int64_t{threads} * kPartsPerThread, most));
  if (threads <= 1 || !pool().run(threads, parts, count, body)) body(0, count);
}

bool insideParallelFor() {
  return tInsideParts > 0;
}

}  // namespace platform
