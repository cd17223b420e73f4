#include "engine/DownloadUtils.hpp"

#include "engine/Shared/AppLogger.hpp"

#include <stdexcept>

namespace korvane::DownloadUtils {

const AppLogger& logger() {
  static const auto* instance = new AppLogger("DownloadUtils");
  return *instance;
}

DownloadConfig DownloadConfig::defaultConfig() { return DownloadConfig{}; }

void DownloadConfig::setDefaultConfigForTesting(std::optional<DownloadConfig>) {}

HuggingFaceDownloadError::HuggingFaceDownloadError(Case errorCase, std::string description)
    : platform::Error("HuggingFaceDownloadError", static_cast<int>(errorCase), std::move(description)),
      case_(errorCase) {}

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, std::string message) {
  HuggingFaceDownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
  error.statusCode_ = statusCode;
  error.message_ = std::move(message);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path,
                                                                  platform::ErrorRef underlying) {
  HuggingFaceDownloadError error(
      Case::downloadFailed,
      "Failed to download " + path + ": " + (underlying ? underlying->localizedDescription() : ""));
  error.path_ = std::move(path);
  error.underlying_ = std::move(underlying);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
  HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
  error.path_ = std::move(path);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return HuggingFaceDownloadError(Case::invalidResponse,
                                  "Received an invalid response from Hugging Face.");
}

platform::HttpSession& sharedSession() {
  throw platform::Error("DownloadUtils", 0, "The hub session is not built yet.");
}

void downloadRepo(Repo, const std::filesystem::path&, const std::optional<std::string>&,
                  ProgressHandler) {
  throw platform::Error("DownloadUtils", 0, "Repository download is not built yet.");
}

}  // namespace korvane::DownloadUtils
