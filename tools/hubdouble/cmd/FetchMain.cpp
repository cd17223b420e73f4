// hub-fetch: fetches a model repository of the catalogue into a models folder with the engine's
// hub client, printing each progress report; the engine's own log goes to standard error.
//   hub-fetch --store <models folder> [<owner/name>]
// The hub is the one REGISTRY_URL (or MODEL_REGISTRY_URL) names, else the public hub.
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Error.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string store;
  std::string repoName = korvane::Repo(korvane::Repo::parakeet).rawValue();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else {
      repoName = arg;
    }
  }
  const auto repo = korvane::Repo::fromRawValue(repoName);
  if (store.empty() || !repo) {
    std::cerr << "usage: hub-fetch --store <models folder> [<owner/name>]\n";
    return 2;
  }
  int status = 0;
  try {
    korvane::DownloadUtils::downloadRepo(
        *repo, store, std::nullopt, [](const korvane::DownloadUtils::DownloadProgress& progress) {
          using Kind = korvane::DownloadUtils::DownloadPhase::Kind;
          const auto& phase = progress.phase;
          char line[160];
          if (phase.kind() == Kind::listing) {
            std::snprintf(line, sizeof line, "progress %.3f listing", progress.fractionCompleted);
          } else {
            std::snprintf(line, sizeof line, "progress %.3f downloading %d/%d",
                          progress.fractionCompleted, phase.completedFiles(), phase.totalFiles());
          }
          // Through stdio's buffer: a line at a time on a terminal, whole blocks into a pipe
          // or a file, where a write for every one of thousands of lines would cost more
          // than the files themselves.
          std::puts(line);
        });
    std::printf("Fetched %s into %s\n", repo->rawValue().c_str(), store.c_str());
  } catch (const std::exception& e) {
    std::printf("Fetch failed: %s\n", platform::describe(e).c_str());
    status = 1;
  }
  std::fflush(stdout);
  korvane::LogConsole::shared().drain();
  return status;
}
