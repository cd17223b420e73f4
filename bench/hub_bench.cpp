// Fetching a model repository from the local hub double over loopback, beside the curl
// command line fetching the same files over one connection (one curl process given every
// address, which keeps its connection open between them):
//  - BM_DownloadRepo/0: 2,000 files of 2 KiB spread over the four model folders.
//  - BM_DownloadRepo/1: 200 MB in four files of 50 MB.
// Each iteration downloads into an empty store. Counters: files, MB; curl_s, curl's median
// time for the same files in the same run; speed_vs_curl, curl's time over ours (1.0 is as
// fast as curl); connections, the connections the double accepted over all the downloads;
// rss_growth_MB, how far the process's peak resident memory rose during the runs.

#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kRepoId = "nvidia/parakeet-tdt-0.6b-v3";
const std::vector<std::string> kFolders = {"Decoder.mlmodelc", "Encoder.mlmodelc",
                                           "JointDecision.mlmodelc", "Preprocessor.mlmodelc"};

double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The repository's files (paths inside it), written into the double's folder.
std::vector<std::string> writeRepository(const fs::path& root, int files, std::size_t size) {
  std::vector<std::string> paths;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
  for (int i = 0; i < files; ++i) {
    const std::string& folder = kFolders[static_cast<std::size_t>(i) % kFolders.size()];
    paths.push_back(folder + "/weights/part" + std::to_string(i) + ".bin");
  }
  for (const auto& folder : kFolders) paths.push_back(folder + "/coremldata.bin");
  paths.push_back("parakeet_vocab.json");
  for (const auto& path : paths) {
    fs::create_directories((root / kRepoId / path).parent_path());
    std::ofstream out(root / kRepoId / path, std::ios::binary);
    if (path == "parakeet_vocab.json") {
      out << R"(["a","b"])";
    } else if (path.ends_with("coremldata.bin")) {
      out << "model";
    } else {
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
  }
  return paths;
}

// curl's median time over a few runs for the same files, into a folder of its own.
double curlSeconds(const hubdouble::HubDouble& hub, const std::vector<std::string>& paths,
                   const fs::path& work) {
  const fs::path config = work / "curl.cfg";
  const fs::path out = work / "curl-out";
  {
    std::ofstream cfg(config);
    cfg << "create-dirs\nsilent\nfail\n";
    for (const auto& path : paths) {
      cfg << "url = \"" << hub.baseURL() << "/" << kRepoId << "/resolve/main/" << path << "\"\n";
      cfg << "output = \"" << (out / path).string() << "\"\n";
    }
  }
  const std::string command = "curl --noproxy '*' -K '" + config.string() + "'";
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(out);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0.0;
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fs::remove_all(out);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_DownloadRepo(benchmark::State& state) {
  const bool large = state.range(0) == 1;
  const int files = large ? 4 : 2000;
  const std::size_t size = large ? (50u << 20) : (2u << 10);

  testsupport::TempDir temp;
  const auto paths = writeRepository(temp.path() / "hub", files, size);
  hubdouble::HubDouble hub(temp.path() / "hub");
  // The engine's log level stays the one the run asked for (scripts/run-benchmarks keeps
  // the engine's lines out of the tables).
  std::map<std::string, std::string> variables{{"REGISTRY_URL", hub.baseURL()}};
  if (const auto level = platform::environmentValue("KORVANE_LOG_LEVEL")) {
    variables["KORVANE_LOG_LEVEL"] = *level;
  }
  testsupport::ScopedEnvironment environment(std::move(variables));
  const fs::path store = temp.path() / "Models";
  const double rssBefore = peakResidentMB();

  std::vector<double> ours;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(store);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    korvane::DownloadUtils::downloadRepo(korvane::Repo::parakeet, store, std::nullopt, {});
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double rssGrowth = peakResidentMB() - rssBefore;
  state.counters["connections"] = static_cast<double>(hub.connectionsAccepted());
  fs::remove_all(store);

  std::sort(ours.begin(), ours.end());
  const double median = ours[ours.size() / 2];
  const double curl = curlSeconds(hub, paths, temp.path());
  state.counters["files"] = static_cast<double>(paths.size());
  state.counters["MB"] = static_cast<double>(files) * static_cast<double>(size) / 1e6;
  state.counters["curl_s"] = curl;
  state.counters["ours_s"] = median;
  state.counters["speed_vs_curl"] = median > 0 ? curl / median : 0.0;
  state.counters["rss_growth_MB"] = rssGrowth;
}
BENCHMARK(BM_DownloadRepo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
