// The load step of a first download of the conformer benchmark set (tools/forge/BenchmarkSet.hpp)
// with its weights stored in the files, as a real set holds them: the loads AsrModels::download
// makes to prove the files usable (and drops), then the one of AsrModels::load that keeps the
// set, within the default memory limit; then the set's first 15-second window, and, once, a
// 4-minute recording (left out with --no-recording, and with it the rec_ counters).
//
//   first_download_bench [--set=<hub folder>] [--rounds=<n>] [--available-mb=<n>]
//                        [--no-recording] [benchmark flags]
//
// The hub double serves the set from <hub folder> (<folder>/<owner>/<repository>, as
// `forge set --kind conformer --weights blob --hub <folder>` writes it; the set is written
// there first when it is missing, which takes minutes; without --set, into a temporary
// folder; an imported set serves as well, its store folder linked there). Each round starts
// from a store that holds the files already (hard links of those the hub serves) and the
// mark of a download that did not finish, so the download lists the hub, fetches nothing,
// and loads. The files are in the page cache (the warm case), in one of
// two states, as the argument says (--available-mb makes the runtime read that much memory
// available, as on a machine short of it):
//   folios:0  evicted (posix_fadvise DONTNEED), then read with read-ahead off: small folios;
//   folios:1  evicted, then read through in order, as cat or a copy reads it: the page cache
//             takes large folios where the kernel and the file system make them.
// Counters (times are the median over the rounds, memory from the last round; MB are MiB):
//   download_s, keep_s     AsrModels::download (the listing and its loads), AsrModels::load
//   window_s               the first window's transcription
//   load_window_s          keep_s + window_s: the load and first prediction
//   keep_best_s, load_window_best_s   the same, the fastest round's. Where memory a
//                          process frees goes back to a virtual machine's host, a load after
//                          an earlier round's release can meet pages the host hands out again
//                          on first touch, and the rounds' median can flip between the two
//                          kinds of round from one run to the next
//   weights_MB             the bytes of the set's four model files
//   load_peak_MB           the process's peak resident memory (VmHWM) over download and load
//   start_anon_MB          anonymous resident memory before the download, with no model loaded
//   loaded_MB, loaded_file_MB, loaded_anon_MB   resident memory after the load, and of it
//                          backed by files, and anonymous
//   made_MB                what the set's models count against the memory limit
//   window_MB, window_file_MB, window_anon_MB   the same after the first window
//   window_pmd_MB          of it, file pages mapped as whole huge pages (FilePmdMapped)
//   rec_peak_over_MB       the peak during the 4-minute recording, over loaded_MB
//   rec_end_MB             resident memory after it
//   evict_left_MB          what stayed in the page cache of the encoder's file after eviction
//   cached_MB              what the page cache holds of the four files before the download
//   probe_pmd_MB           of a fresh mapping of the encoder's file, read through a byte a
//                          page, what the kernel maps as huge pages: large folios, if any

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/BackgroundTasks.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "engine/ModelRegistry.hpp"
#include "platform/coreml/compute/AvailableMemory.hpp"
#include "tools/forge/BenchmarkSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include "bench/Noise.hpp"
#include "bench/StoreMain.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::AsrModels;
using korvane::AsrModelVersion;
using Clock = std::chrono::steady_clock;

fs::path gStore;
fs::path gHub;  // from --set, else inside the store
int gRounds = 5;
bool gRecording = true;

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in MB ("VmRSS", "RssFile", "VmHWM").
double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// The sum of one field of /proc/self/smaps over the mappings whose header line holds `path`
// (every mapping for an empty one), in MB.
double smapsMegabytes(const std::string& field, const std::string& path = {}) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line, first;
  bool counted = path.empty();
  double kib = 0;
  while (std::getline(smaps, line)) {
    std::istringstream words(line);
    first.clear();
    words >> first;
    if (first.empty() || first.back() != ':') {
      counted = path.empty() || line.find(path) != std::string::npos;
    } else if (counted && first == field + ":") {
      double value = 0;
      words >> value;
      kib += value;
    }
  }
  return kib / 1024;
}

// Peak resident memory from now on (the owner may reset its own VmHWM).
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<fs::path> modelFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == "coremldata.bin") files.push_back(entry.path());
  }
  return files;
}

// A fresh read-only mapping of the whole file, or nullptr.
void* mapFile(const fs::path& file, std::size_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  return map == MAP_FAILED ? nullptr : map;
}

// The file's bytes in the page cache, in MB (mincore of a fresh mapping).
double cachedMegabytes(const fs::path& file) {
  const auto size = static_cast<std::size_t>(fs::file_size(file));
  void* map = mapFile(file, size);
  if (!map) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  double bytes = 0;
  if (::mincore(map, size, resident.data()) == 0) {
    for (auto r : resident) bytes += (r & 1) ? static_cast<double>(page) : 0;
  }
  ::munmap(map, size);
  return bytes / kMiB;
}

// Of a fresh mapping of the file read a byte a page, the MB mapped as huge pages.
double probeHugeMappings(const fs::path& file) {
  const auto size = static_cast<std::size_t>(fs::file_size(file));
  void* map = mapFile(file, size);
  if (!map) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  unsigned sum = 0;
  for (std::size_t at = 0; at < size; at += page)
    sum += static_cast<const volatile unsigned char*>(map)[at];
  benchmark::DoNotOptimize(sum);
  std::ostringstream range;
  range << std::hex << reinterpret_cast<std::uintptr_t>(map) << "-";
  double pmd = 0;
  {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
      if (line.rfind(range.str(), 0) == 0) {
        inside = true;
      } else if (inside && line.rfind("FilePmdMapped:", 0) == 0) {
        pmd = std::stod(line.substr(14)) / 1024;
        break;
      }
    }
  }
  ::munmap(map, size);
  return pmd;
}

// Evicts the file from the page cache, then reads it whole: in order with read-ahead (as cat
// does, 128 KiB at a time) for large folios, or with read-ahead off for small ones.
void recache(const fs::path& file, bool largeFolios) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd, 0, 0, largeFolios ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  std::vector<char> buffer(std::size_t{128} << 10);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
  ::close(fd);
}

using benchsupport::noise;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void BM_FirstDownloadLoadStep(benchmark::State& state) {
  const bool largeFolios = state.range(0) != 0;
  const AsrModelVersion version = AsrModelVersion::v2;
  const auto repo = version.repo();
  const fs::path hubRoot = gHub.empty() ? gStore / "hub" : gHub;
  const fs::path served = hubRoot / repo.remotePath();
  if (!fs::exists(served / korvane::ModelNames::ASR::encoderFile)) {
    forge::BenchmarkSetOptions options;
    options.conformer = true;
    options.weights = forge::WeightForm::blob;
    forge::BenchmarkSet::build(forge::Layout::v2(), options).writeHubRepository(hubRoot);
  }
  hubdouble::HubDouble hub(hubRoot);
  korvane::ModelRegistry::setBaseURL(hub.baseURL());
  const fs::path target = gStore / "store" / repo.folderName();
  const fs::path encoder = served / korvane::ModelNames::ASR::encoderFile / "coremldata.bin";
  double weights = 0;
  for (const auto& file : modelFiles(served)) weights += static_cast<double>(fs::file_size(file));
  const auto window = noise(15 * 16000, 9), recording = noise(240 * 16000, 10);
  std::vector<double> download, keep, first;
  for (auto _ : state) {
    for (int round = 0; round < gRounds; ++round) {
      fs::remove_all(target);
      fs::create_directories(target.parent_path());
      fs::copy(served, target, fs::copy_options::recursive | fs::copy_options::create_hard_links);
      std::ofstream(korvane::DownloadUtils::unfinishedDownloadMarker(target)).put('\n');
      for (const auto& file : modelFiles(served)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), ::close(fd);
      }
      state.counters["evict_left_MB"] = cachedMegabytes(encoder);
      for (const auto& file : modelFiles(served)) recache(file, largeFolios);
      state.counters["probe_pmd_MB"] = probeHugeMappings(encoder);
      double cached = 0;
      for (const auto& file : modelFiles(served)) cached += cachedMegabytes(file);
      state.counters["cached_MB"] = cached;
      state.counters["start_anon_MB"] = statusMegabytes("RssAnon");
      resetPeak();
      const auto t0 = Clock::now();
      AsrModels::download(target, false, version);
      const auto t1 = Clock::now();
      const AsrModels set = AsrModels::load(target, std::nullopt, version);
      const auto t2 = Clock::now();
      state.counters["load_peak_MB"] = statusMegabytes("VmHWM");
      state.counters["loaded_MB"] = statusMegabytes("VmRSS");
      state.counters["loaded_file_MB"] = statusMegabytes("RssFile");
      state.counters["loaded_anon_MB"] = statusMegabytes("RssAnon");
      double made = 0;
      for (const auto& model : {set.preprocessor, set.encoder, set.decoder, set.joint})
        made += model ? static_cast<double>(model->memoryBytes()) : 0;
      state.counters["made_MB"] = made / kMiB;
      korvane::AsrManager manager;
      manager.initialize(set);
      korvane::BackgroundTasks::shared().drain();
      const auto t3 = Clock::now();
      benchmark::DoNotOptimize(manager.transcribe(window));
      const auto t4 = Clock::now();
      korvane::BackgroundTasks::shared().drain();
      download.push_back(seconds(t0, t1));
      keep.push_back(seconds(t1, t2));
      first.push_back(seconds(t3, t4));
      state.counters["window_MB"] = statusMegabytes("VmRSS");
      state.counters["window_file_MB"] = statusMegabytes("RssFile");
      state.counters["window_anon_MB"] = statusMegabytes("RssAnon");
      state.counters["window_pmd_MB"] = smapsMegabytes("FilePmdMapped");
      if (round + 1 < gRounds || !gRecording) continue;
      const double loaded = state.counters["loaded_MB"];
      resetPeak();
      benchmark::DoNotOptimize(manager.transcribe(recording));
      korvane::BackgroundTasks::shared().drain();
      state.counters["rec_peak_over_MB"] = statusMegabytes("VmHWM") - loaded;
      state.counters["rec_end_MB"] = statusMegabytes("VmRSS");
    }
    state.SetIterationTime(median(keep) + median(first));
  }
  state.counters["weights_MB"] = weights / kMiB;
  state.counters["download_s"] = median(download);
  state.counters["keep_s"] = median(keep);
  state.counters["window_s"] = median(first);
  std::vector<double> sums;
  for (std::size_t i = 0; i < keep.size(); ++i) sums.push_back(keep[i] + first[i]);
  state.counters["load_window_s"] = median(sums);
  if (!keep.empty()) {
    state.counters["keep_best_s"] = *std::min_element(keep.begin(), keep.end());
    state.counters["load_window_best_s"] = *std::min_element(sums.begin(), sums.end());
  }
  korvane::ModelRegistry::resetBaseURLForTesting();
}

BENCHMARK(BM_FirstDownloadLoadStep)
    ->ArgName("folios")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--set=", 6) == 0) {
      gHub = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--available-mb=", 15) == 0) {
      const std::uint64_t bytes = std::strtoull(argv[i] + 15, nullptr, 10) << 20;
      platform::AvailableMemory::install([bytes] { return std::optional<std::uint64_t>{bytes}; });
    } else if (std::strcmp(argv[i], "--no-recording") == 0) {
      gRecording = false;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      gRounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  return benchsupport::runWithStore(count, rest.data(), "first_download_bench", gStore);
}
