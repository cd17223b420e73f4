// korvane-import: imports an NVIDIA NeMo Parakeet TDT checkpoint (.nemo) into the model
// store, as the set the engine loads for its version.
//   korvane-import <file.nemo> [--version v2|v3] [--store <folder>]
// Without --version the version is the one whose shape the checkpoint has. The store is the
// engine's (AsrModels::modelStoreDirectory()) unless given. Exits 0 when the set is in
// place; 1 with one line on standard error on any error; 130 after Control-C or a stop
// request (SIGTERM, SIGHUP), leaving the store as it was.

#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/Import/NemoImporter.hpp"
#include "engine/ModelRegistry.hpp"
#include "engine/Shared/SignalStop.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using korvane::AsrModels;
using korvane::AsrModelVersion;
using korvane::import::ImportRequest;
using korvane::import::ImportTarget;
using korvane::import::NemoImporter;

int usage() {
  std::cerr << "usage: korvane-import <file.nemo> [--version v2|v3] [--store <folder>]\n";
  return 2;
}

std::optional<ImportTarget> targetNamed(const std::string& name,
                                        const std::filesystem::path& store) {
  const auto target = [&](AsrModelVersion version, korvane::conformer::SetShape shape) {
    const auto repo = version.repo();
    return ImportTarget{
        name, shape, store / repo.folderName(), repo.name(),
        std::string(korvane::ModelRegistry::kDefaultBaseURL) + "/" + repo.remotePath()};
  };
  if (name == "v2") return target(AsrModelVersion::v2, korvane::conformer::SetShape::v2());
  if (name == "v3") return target(AsrModelVersion::v3, korvane::conformer::SetShape::v3());
  return std::nullopt;
}

// Shows the bytes written on a terminal, on one line redrawn in place.
class ProgressLine {
 public:
  ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  void show(std::uint64_t written, std::uint64_t total) {
    if (!terminal_ || total == 0) return;
    const int percent = static_cast<int>(written * 100 / total);
    if (percent == shown_) return;
    shown_ = percent;
    std::fprintf(stderr, "\rImporting… %3d%% (%.0f of %.0f MB)", percent, written / 1e6,
                 total / 1e6);
    std::fflush(stderr);
    open_ = true;
  }
  void end() {
    if (open_) std::fputc('\n', stderr);
    open_ = false;
  }

 private:
  bool terminal_;
  bool open_ = false;
  int shown_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> file, version, store;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--version" || arg == "--store") && i + 1 < argc) {
      (arg == "--version" ? version : store) = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (!file) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (!file) return usage();

  // Control-C, a kill or a closed terminal asks the import to stop; a second one ends it.
  korvane::SignalStop stop;

  ProgressLine progress;
  try {
    const std::filesystem::path storeFolder =
        store ? std::filesystem::path(*store) : AsrModels::modelStoreDirectory();
    ImportRequest request;
    request.checkpoint = *file;
    if (version) {
      auto target = targetNamed(*version, storeFolder);
      if (!target) {
        std::cerr << "korvane-import: unknown version " << *version << " (v2 or v3)\n";
        return 2;
      }
      request.targets.push_back(*target);
    } else {
      request.targets = {*targetNamed("v2", storeFolder), *targetNamed("v3", storeFolder)};
    }
    request.stop = stop.token();
    request.progress = [&](std::uint64_t written, std::uint64_t total) {
      progress.show(written, total);
    };
    request.notice = [&](const std::string& line) {
      progress.end();
      std::cerr << "korvane-import: " << line << "\n";
    };
    const auto result = NemoImporter::run(request);
    progress.end();
    std::cout << "Imported " << result.target << " into " << result.destination.string() << "\n";
    return 0;
  } catch (const korvane::CancellationError&) {
    progress.end();
    std::cerr << "korvane-import: stopped; the model store is as it was\n";
    return 130;
  } catch (const std::exception& e) {
    progress.end();
    std::cerr << "korvane-import: " << platform::describe(e) << "\n";
    return 1;
  }
}
