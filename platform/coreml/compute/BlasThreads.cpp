/*
 * Caps OpenBLAS's thread count once per process, unless OPENBLAS_NUM_THREADS or OMP_NUM_THREADS is
 * set, and lets callers set the count directly.
 */
#include "platform/coreml/compute/BlasThreads.hpp"

#include "platform/base/Environment.hpp"

#include <cblas.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace platform {

void limitBlasThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (environmentValue("OPENBLAS_NUM_THREADS") || environmentValue("OMP_NUM_THREADS")) return;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Half the cores, kept within 1 to 4: 12 cores give 4 and 2 give 1. The count is only ever
    // lowered here.
    const int wanted = std::clamp(cores / 2, 1, 4);
    if (openblas_get_num_threads() > wanted) openblas_set_num_threads(wanted);
  });
}

void setRuntimeThreadCount(int threads) {
  openblas_set_num_threads(std::max(1, threads));
}

}  // namespace platform
