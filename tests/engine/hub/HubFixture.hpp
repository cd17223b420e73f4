#pragma once
// The hub double serving one small repository laid out like a speech model set, a models
// folder to download it into, and the environment that points the engine at the double.

#include "engine/DownloadUtils.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ProgressLog.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hubtest {

namespace fs = std::filesystem;
using korvane::DownloadUtils::DownloadPhase;
using korvane::DownloadUtils::DownloadProgress;
using korvane::DownloadUtils::HuggingFaceDownloadError;

inline const std::string kRepoId = "nvidia/parakeet-tdt-0.6b-v3";
inline const std::string kFolder = "parakeet-tdt-0.6b-v3-coreml";

// The repository: what the engine fetches, and files it must leave alone.
inline const std::map<std::string, std::size_t> kRepoFiles = {
    {".gitattributes", 10},
    {"Decoder.mlmodelc/coremldata.bin", 150},
    {"Encoder.mlmodelc/coremldata.bin", 200},
    {"JointDecision.mlmodelc/coremldata.bin", 250},
    {"Preprocessor.mlmodelc/coremldata.bin", 100},
    {"Preprocessor.mlmodelc/weights/a b#c%.bin", 300},
    {"README.md", 20},
    {"extras/big.bin", 40},
    {"notes.txt", 0},
    {"parakeet_vocab.json", 500},
};

// The files a download keeps, in listing order.
inline const std::vector<std::string> kFetched = {
    "Decoder.mlmodelc/coremldata.bin",
    "Encoder.mlmodelc/coremldata.bin",
    "JointDecision.mlmodelc/coremldata.bin",
    "Preprocessor.mlmodelc/coremldata.bin",
    "Preprocessor.mlmodelc/weights/a b#c%.bin",
    "notes.txt",
    "parakeet_vocab.json",
};

// Content that tells files apart.
inline std::string contentOf(const std::string& path, std::size_t size) {
  std::string content(size, ' ');
  for (std::size_t i = 0; i < size; ++i) content[i] = path[i % path.size()];
  return content;
}

// Every file under a folder, as relative paths, sorted; the repository folder's lock file,
// which every download makes beside the folder and leaves there, is not counted.
inline std::vector<std::string> filesUnder(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "." + kFolder + ".lock") continue;
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

using testsupport::ProgressLog;

class HubFixture : public testing::Test {
 protected:
  HubFixture() {
    for (const auto& [path, size] : kRepoFiles) {
      fs::create_directories((hubRoot() / path).parent_path());
      testsupport::writeFile(hubRoot() / path, contentOf(path, size));
    }
    korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(
        korvane::DownloadUtils::DownloadConfig{20.0});
  }
  ~HubFixture() override {
    korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(std::nullopt);
  }

  fs::path hubRoot() const { return temp_ / "hub" / kRepoId; }
  fs::path store() const { return temp_ / "Models"; }
  fs::path repoFolder() const { return store() / kFolder; }
  // The key of a listing folder or file of the repository for the double's faults.
  static std::string key(const std::string& path = "") {
    return path.empty() ? kRepoId : kRepoId + "/" + path;
  }

  void download(korvane::DownloadUtils::ProgressHandler handler = {}) {
    korvane::DownloadUtils::downloadRepo(korvane::Repo::parakeet, store(), std::nullopt,
                                         std::move(handler));
  }

  // The error the download ends with; fails the test when it ends otherwise.
  template <typename ErrorType = HuggingFaceDownloadError>
  ErrorType downloadFailure() {
    try {
      download();
    } catch (const ErrorType& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected error: " << platform::describe(e);
      throw;
    }
    ADD_FAILURE() << "the download succeeded";
    throw std::runtime_error("no error");
  }

  // The files requested from the hub (both listeners), as the paths inside the repository.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> paths;
    const std::string prefix = "/" + kRepoId + "/resolve/main/";
    for (const auto& r : hub_.requests()) {
      if (r.path.rfind(prefix, 0) == 0) paths.push_back(r.path.substr(prefix.size()));
    }
    return paths;
  }
  std::vector<std::string> listingRequests() const {
    std::vector<std::string> paths;
    const std::string prefix = "/api/models/" + kRepoId + "/";
    for (const auto& r : hub_.requests()) {
      if (r.path.rfind(prefix, 0) == 0) paths.push_back(r.path.substr(prefix.size()));
    }
    return paths;
  }

  // The hub address plus these variables.
  std::map<std::string, std::string> hubEnvironment(
      std::map<std::string, std::string> more = {}) const {
    more["REGISTRY_URL"] = hub_.baseURL();
    return more;
  }

  testsupport::TempDir temp_;
  hubdouble::HubDouble hub_{temp_ / "hub"};
  testsupport::ScopedEnvironment env_{hubEnvironment()};
};

}  // namespace hubtest
