// The load step of a first download of the conformer benchmark set (tools/forge/BenchmarkSet.hpp)
// with its weights stored in the files, as a real set holds them: the loads AsrModels::download
// makes to prove the files usable (and drops), then the one of AsrModels::load that keeps the
// set, within the default memory limit.
//
//   first_download_bench [--set=<hub folder>] [benchmark flags]
//
// The hub double serves the set from <hub folder> (<folder>/<owner>/<repository>, as
// `forge set --kind conformer --weights blob --hub <folder>` writes it; the set is written
// there first when it is missing, which takes minutes; without --set, into a temporary
// folder). Each iteration starts from a store that holds the files already (hard links of
// those the hub serves) and the mark of a download that did not finish, so the download lists
// the hub, fetches nothing, and loads. The files stay in the page cache: this is the warm case.
// Counters: download_s (AsrModels::download: the listing and its loads), keep_s
// (AsrModels::load), and after the keeping load the process's resident memory, file_MB
// backed by files and anon_MB by nothing.

#include "engine/ASR/AsrModels.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "engine/ModelRegistry.hpp"
#include "tools/forge/BenchmarkSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include "bench/StoreMain.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::AsrModels;
using korvane::AsrModelVersion;
using Clock = std::chrono::steady_clock;

fs::path gStore;
fs::path gHub;  // from --set, else inside the store

// A field of /proc/self/status in MB ("RssFile", "RssAnon").
double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

void BM_FirstDownloadLoadStep(benchmark::State& state) {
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
  double download = 0, keep = 0;
  for (auto _ : state) {
    fs::remove_all(target);
    fs::create_directories(target.parent_path());
    fs::copy(served, target, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    std::ofstream(korvane::DownloadUtils::unfinishedDownloadMarker(target)).put('\n');
    const auto t0 = Clock::now();
    AsrModels::download(target, false, version);
    const auto t1 = Clock::now();
    const AsrModels set = AsrModels::load(target, std::nullopt, version);
    const auto t2 = Clock::now();
    download += std::chrono::duration<double>(t1 - t0).count();
    keep += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    state.counters["file_MB"] = statusMegabytes("RssFile");
    state.counters["anon_MB"] = statusMegabytes("RssAnon");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["download_s"] = download / n;
  state.counters["keep_s"] = keep / n;
  korvane::ModelRegistry::resetBaseURLForTesting();
}

BENCHMARK(BM_FirstDownloadLoadStep)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--set=", 6) == 0) {
      gHub = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  return benchsupport::runWithStore(count, rest.data(), "first_download_bench", gStore);
}
