#pragma once
// How many threads the matrix library may use for one product. The runtime's products
// are small (one decoder or joint step is a few matrix-vector products of a few MB), so
// the first load caps the library at half the cores, at most four: beyond that the
// library's threads wait on each other, and a busy machine (a build, a second model)
// makes every call many times slower. A count the user chose through
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS is left as it is.
// Thread safety: limitBlasThreads() may be called from any thread; it acts once per process.

namespace platform {

void limitBlasThreads();

// Sets the matrix library's thread count, which the runtime's own ops follow too
// (ParallelFor.hpp), from now on; at least 1. For benchmarks and tests that compare counts.
void setRuntimeThreadCount(int threads);

}  // namespace platform
