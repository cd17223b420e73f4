// hub-fetch: fetches a model repository of the catalogue into a models folder with the engine's
// hub client, printing each progress report; errors and the engine's own log go to standard
// error.
//   hub-fetch --store <models folder> [<owner/name>]
// The repository is named by its id on the hub (Repo::remotePath()), by default v3's.
// The hub is the one REGISTRY_URL (or MODEL_REGISTRY_URL) names, else the public hub. The
// repository folder is held as the application holds it, so a second run (or the application)
// waits until this one is done.
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Error.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* kUsage = "usage: hub-fetch --store <models folder> [<owner/name>]\n";

std::string knownRepositories() {
  std::string names;
  for (const auto repo : korvane::Repo::allCases()) {
    names += (names.empty() ? "" : ", ") + repo.remotePath();
  }
  return names;
}

// One progress line. The engine reports a fetch as the start of a download-and-load: a set's
// files up to setDownloadEnd, a checkpoint's download and import up to importEnd. Here the
// fetch is all there is, so the line shows it as 0.0 to 1.0. A checkpoint is the one file of
// its download (a set has several) or the import; the line never goes back.
void printProgress(const korvane::DownloadUtils::DownloadProgress& progress, double& shown) {
  namespace DU = korvane::DownloadUtils;
  using Kind = DU::DownloadPhase::Kind;
  const auto& phase = progress.phase;
  const bool checkpoint = phase.kind() == Kind::importing ||
                          (phase.kind() == Kind::downloading && phase.totalFiles() == 1);
  const double end = checkpoint ? DU::importEnd : DU::setDownloadEnd;
  shown = std::max(shown, std::clamp(progress.fractionCompleted / end, 0.0, 1.0));
  char line[160];
  if (phase.kind() == Kind::listing) {
    std::snprintf(line, sizeof line, "progress %.3f listing", shown);
  } else if (phase.kind() == Kind::importing) {
    std::snprintf(line, sizeof line, "progress %.3f importing", shown);
  } else {
    std::snprintf(line, sizeof line, "progress %.3f downloading %d/%d", shown,
                  phase.completedFiles(), phase.totalFiles());
  }
  // Through stdio's buffer: a line at a time on a terminal, whole blocks into a pipe or a
  // file, where a write for every one of thousands of lines would cost more than the files.
  std::puts(line);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string store;
  std::string repoName = korvane::Repo(korvane::Repo::parakeet).remotePath();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else {
      repoName = arg;
    }
  }
  if (store.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::optional<korvane::Repo> repo;
  for (const auto candidate : korvane::Repo::allCases()) {
    if (candidate.remotePath() == repoName) repo = candidate;
  }
  if (!repo) {
    std::cerr << "hub-fetch: unknown repository \"" << repoName << "\"; the catalogue has "
              << knownRepositories() << "\n"
              << kUsage;
    return 2;
  }

  using korvane::DownloadUtils::RepositoryFolderLock;
  const std::filesystem::path folder = std::filesystem::path(store) / repo->folderName();
  int status = 0;
  try {
    auto lock = RepositoryFolderLock::tryLock(folder);
    if (!lock) {
      std::cerr << "hub-fetch: " << folder.string()
                << " is busy: another download or load of it is running; waiting for it to end"
                << std::endl;
      lock = std::make_unique<RepositoryFolderLock>(folder);
    }
    double shown = 0.0;
    korvane::DownloadUtils::downloadRepo(
        *lock, *repo, store, std::nullopt,
        [&shown](const korvane::DownloadUtils::DownloadProgress& progress) {
          printProgress(progress, shown);
        });
    // Files already on disk are not reported, so the last report may fall short of the end.
    if (shown < 1.0) std::puts("progress 1.000 done");
    std::printf("Fetched %s into %s\n", repo->remotePath().c_str(), store.c_str());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Fetch failed: %s\n", platform::describe(e).c_str());
    status = 1;
  }
  std::fflush(stdout);
  korvane::LogConsole::shared().drain();
  return status;
}
