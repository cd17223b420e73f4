#pragma once
// The main() of a benchmark program that writes model sets: runs the benchmarks with
// `store` set to a fresh temporary folder (in $TMPDIR, else /tmp), removed afterwards.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace benchsupport {

inline int runWithStore(int argc, char** argv, const std::string& name,
                        std::filesystem::path& store) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return 1;
  store = pattern;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(store);
  return 0;
}

}  // namespace benchsupport
