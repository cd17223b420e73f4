// The model builder writing a model of 1 GiB of deferred constants (64 weights [2048, 2048]
// float32 in a chain of linear layers), the memory the write takes and how soon it stops.
//
//   model_write_bench [benchmark flags]
//
// way:0 reads the weights from ranges of one 1 GiB file, way:1 from a descriptor of it,
// way:2 makes them in producers; sync:1 waits for the disk (the default of write()), sync:0
// leaves the file in the page cache. The file and the model are written in a temporary
// folder under /tmp, removed at the end. Counters (MB are MiB):
//   file_MB            the written file's size
//   MB_per_s           file_MB over the write's wall time
//   start_anon_MB      anonymous resident memory (RssAnon) before the write
//   anon_peak_MB       the largest RssAnon seen at the write's progress reports
//   peak_MB            the process's peak resident memory (VmHWM) over the write, reset before
//   peak_over_start_MB peak_MB less the resident memory (VmRSS) before the write
// BM_StopMidWrite asks another thread to stop the write once half is written:
//   stop_ms            from the stop request to write() throwing

#include "platform/base/Error.hpp"
#include "platform/coreml/file/ModelBuilder.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include "bench/ProcessStatus.hpp"
#include "bench/StoreMain.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::ModelBuilder;
using DT = platform::MLMultiArrayDataType;
namespace fs = std::filesystem;

constexpr std::int64_t kWidth = 2048;
constexpr int kWeights = 64;
constexpr std::size_t kWeightBytes = kWidth * kWidth * sizeof(float);

fs::path store;

// Weights whose bytes vary from piece to piece, so no file system can share or skip them.
void fillWeights(std::span<std::uint8_t> into, std::uint64_t seed) {
  platform::SplitMix64 generator(seed);
  for (std::size_t i = 0; i + 8 <= into.size(); i += 8) {
    const auto v = generator.next();
    std::memcpy(into.data() + i, &v, 8);
  }
}

// The file the weights are read from, written once.
const fs::path& weightsFile() {
  static const fs::path file = [] {
    const auto path = store / "weights.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::vector<std::uint8_t> weight(kWeightBytes);
    for (int i = 0; i < kWeights; ++i) {
      fillWeights(weight, static_cast<std::uint64_t>(i));
      const auto at = static_cast<off_t>(i) * static_cast<off_t>(kWeightBytes);
      if (::pwrite(fd, weight.data(), weight.size(), at) != static_cast<ssize_t>(weight.size()))
        throw std::runtime_error("cannot write " + path.string());
    }
    // On the disk before any write is timed, which would otherwise wait for it too.
    ::fsync(fd);
    ::close(fd);
    return path;
  }();
  return file;
}

enum class Way { file = 0, descriptor = 1, producer = 2 };

ModelBuilder chain(Way way, int fd) {
  ModelBuilder b;
  auto y = b.input("x", DT::float32, {1, kWidth});
  for (int i = 0; i < kWeights; ++i) {
    const auto offset = static_cast<std::uint64_t>(i) * kWeightBytes;
    ModelBuilder::Value w;
    switch (way) {
      case Way::file:
        w = b.constantFromFile(DT::float32, {kWidth, kWidth}, weightsFile(), offset);
        break;
      case Way::descriptor:
        w = b.constantFromDescriptor(DT::float32, {kWidth, kWidth}, fd, offset);
        break;
      case Way::producer:
        w = b.constantLater(DT::float32, {kWidth, kWidth}, [i](std::span<std::uint8_t> into) {
          fillWeights(into, static_cast<std::uint64_t>(i));
        });
        break;
    }
    y = b.linear(y, w);
  }
  b.output("y", y);
  return b;
}

void BM_WriteDeferredWeights(benchmark::State& state) {
  const auto way = static_cast<Way>(state.range(0));
  const int fd = ::open(weightsFile().c_str(), O_RDONLY | O_CLOEXEC);
  const auto folder = store / "Chain.mlmodelc";
  double startAnon = 0, anonPeak = 0, peak = 0, peakOverStart = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto builder = chain(way, fd);
    fs::remove_all(folder);
    benchsupport::resetPeakResidentMemory();
    const double startResident = benchsupport::statusMegabytes("VmRSS");
    startAnon = benchsupport::statusMegabytes("RssAnon");
    anonPeak = startAnon;
    ModelBuilder::WriteOptions options;
    options.sync = state.range(1) != 0;
    options.progress = [&](std::uint64_t, std::uint64_t) {
      anonPeak = std::max(anonPeak, benchsupport::statusMegabytes("RssAnon"));
    };
    state.ResumeTiming();
    builder.write(folder, options);
    state.PauseTiming();
    peak = benchsupport::statusMegabytes("VmHWM");
    peakOverStart = peak - startResident;
    bytes = static_cast<double>(fs::file_size(folder / "coremldata.bin"));
    state.ResumeTiming();
  }
  ::close(fd);
  fs::remove_all(folder);
  state.counters["file_MB"] = bytes / benchsupport::kMiB;
  state.counters["MB_per_s"] =
      benchmark::Counter(bytes / benchsupport::kMiB * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["start_anon_MB"] = startAnon;
  state.counters["anon_peak_MB"] = anonPeak;
  state.counters["peak_MB"] = peak;
  state.counters["peak_over_start_MB"] = peakOverStart;
}
BENCHMARK(BM_WriteDeferredWeights)
    ->ArgNames({"way", "sync"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StopMidWrite(benchmark::State& state) {
  const auto folder = store / "Stopped.mlmodelc";
  const auto builder = chain(Way::file, -1);
  const auto total = builder.serializedSize();
  double stopMs = 0;
  for (auto _ : state) {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable halfway;
    bool half = false;
    ModelBuilder::WriteOptions options;
    options.stop = stop.get_token();
    options.progress = [&](std::uint64_t written, std::uint64_t) {
      if (written < total / 2) return;
      const std::lock_guard lock(mutex);
      half = true;
      halfway.notify_one();
    };
    std::chrono::steady_clock::time_point requested;
    std::thread stopper([&] {
      std::unique_lock lock(mutex);
      halfway.wait(lock, [&] { return half; });
      requested = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    try {
      builder.write(folder, options);
      state.SkipWithError("the write was not stopped");
    } catch (const platform::Error& e) {
      if (!e.isStop()) state.SkipWithError(e.what());
    }
    const auto thrown = std::chrono::steady_clock::now();
    stopper.join();
    stopMs = std::chrono::duration<double, std::milli>(thrown - requested).count();
    if (fs::exists(folder)) state.SkipWithError("the stopped write left its folder");
  }
  state.counters["stop_ms"] = stopMs;
}
BENCHMARK(BM_StopMidWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithStore(argc, argv, "model-write-bench", store);
}
