#pragma once
// DownloadUtils: the engine's model hub client. It lists a catalogue repository on the hub,
// fetches the files of its required set into the model store (one file per request, each
// streamed into a temporary file beside its destination and renamed into place once complete),
// and defines the progress record that both the download and the compiled-model loader report.
// It owns nothing but the process-wide hub session, made once on first use and never destroyed.
// Thread safety: every operation may be called from any thread; two downloads of one repository
// folder must not overlap (the loader serialises them).

#include "engine/ModelNames.hpp"
#include "platform/base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class HttpSession;
}

namespace korvane {

class AppLogger;

namespace DownloadUtils {

// What a download-and-load is doing.
class DownloadPhase {
 public:
  enum class Kind { downloading, compiling, listing };

  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return DownloadPhase(Kind::downloading, completedFiles, totalFiles, {});
  }
  static DownloadPhase compiling(std::string modelName) {
    return DownloadPhase(Kind::compiling, 0, 0, std::move(modelName));
  }
  static DownloadPhase listing() { return DownloadPhase(Kind::listing, 0, 0, {}); }

  Kind kind() const { return kind_; }
  // Set for `downloading` only (0 otherwise).
  int completedFiles() const { return completedFiles_; }
  int totalFiles() const { return totalFiles_; }
  // Set for `compiling` only (empty otherwise).
  const std::string& modelName() const { return modelName_; }

  friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;

 private:
  DownloadPhase(Kind kind, int completed, int total, std::string modelName)
      : kind_(kind), completedFiles_(completed), totalFiles_(total), modelName_(std::move(modelName)) {}

  Kind kind_;
  int completedFiles_;
  int totalFiles_;
  std::string modelName_;
};

// One progress report. fractionCompleted is the share of the whole download-and-load that is
// done: 0.0 to 0.5 while files are fetched, 0.5 to 1.0 while models load. Stored as given.
struct DownloadProgress {
  double fractionCompleted = 0.0;
  DownloadPhase phase = DownloadPhase::listing();

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Receives progress reports; may be called from any thread, must be cheap and must not throw.
// An empty function means no reports.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

// Request settings. timeout is in seconds and limits the time without data, not the transfer.
struct DownloadConfig {
  double timeout = 1800.0;

  // The configuration every hub request uses (timeout 1,800 seconds).
  static DownloadConfig defaultConfig();
  // Tests replace the default with a short timeout; nothing restores the standard one.
  static void setDefaultConfigForTesting(std::optional<DownloadConfig> config);
};

// The failures of a download that are the hub's doing.
class HuggingFaceDownloadError : public platform::Error {
 public:
  enum class Case { rateLimited, downloadFailed, modelNotFound, invalidResponse };

  // "Hugging Face rate limit encountered: " + message.
  static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
  // "Failed to download " + path + ": " + the underlying error's description.
  static HuggingFaceDownloadError downloadFailed(std::string path, platform::ErrorRef underlying);
  // "Model file not found: " + path.
  static HuggingFaceDownloadError modelNotFound(std::string path);
  // "Received an invalid response from Hugging Face."
  static HuggingFaceDownloadError invalidResponse();

  Case errorCase() const { return case_; }
  int statusCode() const { return statusCode_; }             // rateLimited
  const std::string& message() const { return message_; }    // rateLimited
  const std::string& path() const { return path_; }          // downloadFailed, modelNotFound
  const platform::ErrorRef& underlying() const { return underlying_; }  // downloadFailed

 private:
  HuggingFaceDownloadError(Case errorCase, std::string description);

  Case case_;
  int statusCode_ = 0;
  std::string message_;
  std::string path_;
  platform::ErrorRef underlying_;
};

// The engine log of the hub client and of the compiled-model loader (category "DownloadUtils").
const AppLogger& logger();

// The session every hub request goes through, made on first use from
// ModelRegistry::configuredSession() (so the proxy variables are read once per process).
platform::HttpSession& sharedSession();

// Fetches what is missing of the repository's required set into modelsRoot/repo.folderName():
// lists the repository folder by folder, keeps the files the engine needs, skips those already on
// disk, and reports fractions from 0.0 to 0.5 to progressHandler. On success every name of the
// required set exists in the repository folder.
// Throws HuggingFaceDownloadError (rate limits, error statuses, bad listings, sizes that do not
// match the listing, a missing required name), ModelRegistry::Error (an address that cannot be
// built), the session's network errors, a JSON error for a listing that is not JSON, and file
// errors. Files completed before a failure stay; no partial file is ever left in place.
void downloadRepo(Repo repo, const std::filesystem::path& modelsRoot,
                  const std::optional<std::string>& variant, ProgressHandler progressHandler);

}  // namespace DownloadUtils
}  // namespace korvane
