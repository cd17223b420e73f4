#pragma once
// A model hub double serving forged model sets, an empty model store in a temporary data
// folder, and the environment that points the engine at both. Log lines and progress
// reports are collected for the test to check.

#include "engine/ASR/AsrModels.hpp"
#include "engine/DownloadUtils.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/Layout.hpp"
#include "tools/forge/NullSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace storetest {

namespace fs = std::filesystem;
using korvane::AsrModelVersion;
using korvane::DownloadUtils::DownloadPhase;
using korvane::DownloadUtils::DownloadProgress;

inline forge::Layout layoutOf(AsrModelVersion version) {
  return version == AsrModelVersion::v2 ? forge::Layout::v2() : forge::Layout::v3();
}

// Collects progress reports from any thread.
class ProgressLog {
 public:
  korvane::DownloadUtils::ProgressHandler handler() {
    return [this](const DownloadProgress& progress) {
      std::lock_guard lock(mutex_);
      reports_.push_back(progress);
    };
  }
  std::vector<DownloadProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The reports cut into loader calls: each call ends with 1.0 compiling("").
  std::vector<std::vector<DownloadProgress>> calls() const {
    std::vector<std::vector<DownloadProgress>> out(1);
    for (const auto& report : reports()) {
      out.back().push_back(report);
      if (report == DownloadProgress{1.0, DownloadPhase::compiling("")}) out.emplace_back();
    }
    if (out.back().empty()) out.pop_back();
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DownloadProgress> reports_;
};

// The reports of a loader call that finds the repository on disk and loads these models.
inline std::vector<DownloadProgress> loadedFromDisk(const std::vector<std::string>& names) {
  std::vector<DownloadProgress> reports{{0.5, DownloadPhase::downloading(0, 0)}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    reports.push_back({0.5 * static_cast<double>(i) / static_cast<double>(names.size()) + 0.5,
                       DownloadPhase::compiling(names[i])});
  }
  reports.push_back({1.0, DownloadPhase::compiling("")});
  return reports;
}

// The reports of one bar's loads, from `from` to 1.0: the models of each loader call in turn
// (compiling(name) before each load, compiling("") at the end of each call), every load of all
// the calls counted evenly.
inline std::vector<DownloadProgress> barLoads(double from,
                                              const std::vector<std::vector<std::string>>& calls) {
  std::size_t total = 0;
  for (const auto& call : calls) total += call.size();
  const auto at = [&](std::size_t loads) {
    return from + (1.0 - from) * static_cast<double>(loads) / static_cast<double>(total);
  };
  std::vector<DownloadProgress> reports;
  std::size_t done = 0;
  for (const auto& call : calls) {
    for (const auto& name : call) reports.push_back({at(done++), DownloadPhase::compiling(name)});
    reports.push_back({at(done), DownloadPhase::compiling("")});
  }
  return reports;
}

class StoreFixture : public testing::Test {
 protected:
  StoreFixture() {
    korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(
        korvane::DownloadUtils::DownloadConfig{20.0});
  }
  ~StoreFixture() override {
    korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(std::nullopt);
  }

  // Puts a forged null set of the version on the hub.
  void publish(AsrModelVersion version) {
    forge::NullSet::build(layoutOf(version))
        .writeRepository(temp_ / "hub" / version.repo().remotePath());
  }
  // Writes the version's set straight into the store, as a finished download leaves it.
  void install(AsrModelVersion version) { forge::NullSet::build(layoutOf(version)).write(store()); }

  fs::path store() const { return temp_ / "data" / "Korvane" / "Models"; }
  fs::path repoFolder(AsrModelVersion version) const {
    return store() / version.repo().folderName();
  }

  // Requests the hub saw for this version's repository.
  std::size_t requestCount(AsrModelVersion version) const {
    std::size_t count = 0;
    for (const auto& request : hub_.requests()) {
      if (request.path.find(version.repo().remotePath()) != std::string::npos) ++count;
    }
    return count;
  }

  // The engine's environment: the hub double, and a data folder of the test's own.
  std::map<std::string, std::string> environment(const std::string& registry) const {
    return {{"REGISTRY_URL", registry},
            {"HOME", (temp_ / "home").string()},
            {"XDG_DATA_HOME", (temp_ / "data").string()}};
  }

  // The files of this version's repository the hub was asked for, as paths inside it, in order.
  std::vector<std::string> filesFetched(AsrModelVersion version) const {
    std::vector<std::string> files;
    const std::string prefix = "/" + version.repo().remotePath() + "/resolve/main/";
    for (const auto& request : hub_.requests()) {
      if (request.path.rfind(prefix, 0) == 0) files.push_back(request.path.substr(prefix.size()));
    }
    return files;
  }

  bool logged(const testsupport::LogLine& line) const { return capture_.contains(line); }

  testsupport::TempDir temp_;
  hubdouble::HubDouble hub_{temp_ / "hub"};
  testsupport::ScopedEnvironment env_{environment(hub_.baseURL())};
  testsupport::LogCapture capture_;
  ProgressLog progress_;
};

}  // namespace storetest
