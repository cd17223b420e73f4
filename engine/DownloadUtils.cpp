#include "engine/DownloadUtils.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "engine/ModelRegistry.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"
#include "platform/base/PrintableText.hpp"
#include "platform/net/HttpSession.hpp"
#include "platform/net/TemporaryFile.hpp"
#include "platform/net/Url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace korvane::DownloadUtils {
namespace {

namespace fs = std::filesystem;

// Bounds on what a listing may make us do; real repositories are far below them.
constexpr int kMaximumFolderDepth = 32;
constexpr int kMaximumListings = 10000;
constexpr std::size_t kMaximumEntries = 100000;
constexpr std::size_t kMaximumPathLength = 4096;
constexpr std::int64_t kMaximumListingBytes = 16LL << 20;

// Failures of ours that travel as the underlying error of downloadFailed.
enum class ListingFault { unsafePath = 1, outsideFolder, tooDeep, tooLarge, sizeMismatch };

platform::ErrorRef listingError(ListingFault fault, std::string description) {
  return std::make_shared<const platform::Error>("DownloadUtils", static_cast<int>(fault),
                                                 std::move(description));
}

std::string httpStatusText(int status) {
  return "The operation couldn\xE2\x80\x99t be completed. (HTTP error " + std::to_string(status) +
         ".)";
}

platform::ErrorRef httpStatusError(int status, std::string description) {
  return std::make_shared<const platform::Error>("HTTP", status, std::move(description));
}
platform::ErrorRef httpStatusError(int status) {
  return httpStatusError(status, httpStatusText(status));
}

std::mutex& configMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::optional<DownloadConfig>& configOverride() {  // guarded by configMutex()
  static auto* value = new std::optional<DownloadConfig>;
  return *value;
}

// The first of the token variables that is present, empty included.
std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (auto value = platform::environmentValue(name)) return value;
  }
  return std::nullopt;
}

// A GET with the token, when there is one. An empty token sends no header at all: "Bearer "
// with nothing after it would turn a public download into a refusal.
platform::HttpRequest authorizedRequest(const platform::Url& url, std::stop_token stopToken,
                                        double timeout = DownloadConfig::defaultConfig().timeout) {
  platform::HttpRequest request;
  request.url = url.string();
  request.timeoutSeconds = timeout;
  request.stopToken = std::move(stopToken);
  if (const auto token = huggingFaceToken(); token && !token->empty()) {
    request.headers.add("Authorization", "Bearer " + *token);
  }
  return request;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::int64_t nonNegative(std::int64_t size) {
  return size < 0 ? 0 : size;
}
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

// A relative path of non-empty segments, none of them "." or "..", without backslashes or
// control characters (NUL included).
bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.size() > kMaximumPathLength || path.front() == '/') return false;
  for (char c : path) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const std::string segment = path.substr(start, end == std::string::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The description of a failure at an address, followed by a sentence that names the address:
// for the hub's own address, the variable it came from; for one the hub sent the request on
// to, its origin. Never with credentials.
std::string namingTheAddress(const std::string& description, const std::string& address) {
  if (startsWith(address, ModelRegistry::baseURL())) {
    return ModelRegistry::namingTheHubAddress(description);
  }
  const auto url = platform::Url::parse(address);
  return description + " The hub sent the request on to \u201c" +
         (url && url->isHttp() ? url->origin() : platform::withoutUserInfo(address)) + "\u201d.";
}

// A failed hub request again; one that the address caused (no http or https address, nobody
// answering there, a host name that does not resolve) names the address at fault, so that the
// user knows what to correct.
[[noreturn]] void rethrowNamingTheAddress(const platform::RequestError& e) {
  using Code = platform::NetworkErrorCode;
  const Code code = e.networkCode();
  if (e.atProxy() || (code != Code::unsupportedURL && code != Code::cannotConnectToHost &&
                      code != Code::cannotFindHost)) {
    throw e;
  }
  throw platform::RequestError(code, e.url(), false,
                               namingTheAddress(e.localizedDescription(), e.url()));
}

// Runs one request of the session.
template <typename Request>
auto hubRequest(Request&& request) {
  try {
    return request();
  } catch (const platform::RequestError& e) {
    rethrowNamingTheAddress(e);
  }
}

struct ListingEntry {
  std::string path;
  std::int64_t size;  // -1 when the hub gave none
};

// The listing of one download: the repository's tree, walked depth first.
class Listing {
 public:
  Listing(std::string remotePath, std::optional<std::string> subPath,
          std::vector<std::string> patterns, std::stop_token stopToken)
      : remotePath_(std::move(remotePath)),
        subPath_(std::move(subPath)),
        patterns_(std::move(patterns)),
        stopToken_(std::move(stopToken)) {}

  std::vector<ListingEntry> run() {
    listDirectory(subPath_.value_or(""), 0);
    return std::move(entries_);
  }

 private:
  void listDirectory(const std::string& path, int depth) {
    const std::string listingPath = path.empty() ? "tree/main" : "tree/main/" + path;
    const std::string what = remotePath_ + "/" + listingPath;
    if (++listings_ > kMaximumListings) {
      throw HuggingFaceDownloadError::downloadFailed(
          what, listingError(ListingFault::tooLarge, "The repository lists too many folders."));
    }
    checkCancellation(stopToken_);
    auto request =
        authorizedRequest(ModelRegistry::apiModels(remotePath_, listingPath), stopToken_);
    request.maxBodyBytes = kMaximumListingBytes;
    const auto answer = hubRequest([&] { return sharedSession().data(request); });
    const int status = answer.response.statusCode;
    if (status == 429 || status == 503) {
      throw HuggingFaceDownloadError::rateLimited(status, "Rate limited while listing files");
    }
    // An error answer to a listing most often means the address is no hub at all (a web
    // server that knows no such path), so it names the address that answered.
    if (status < 200 || status > 299) {
      throw HuggingFaceDownloadError::downloadFailed(
          what,
          httpStatusError(status, namingTheAddress(httpStatusText(status), answer.response.url)));
    }
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    if (json.is_discarded()) {
      throw platform::Error(
          "JSON", 1,
          "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t valid JSON.");
    }
    if (!json.is_array()) return;
    for (const auto& item : json) {
      if (!item.is_object()) continue;
      const auto pathField = item.find("path");
      const auto typeField = item.find("type");
      if (pathField == item.end() || typeField == item.end() || !pathField->is_string() ||
          !typeField->is_string()) {
        continue;
      }
      const std::string entryPath = pathField->get<std::string>();
      const std::string type = typeField->get<std::string>();
      if (type != "directory" && type != "file") continue;
      // Only what is descended into or fetched must be safe; other names are never used.
      if (type == "directory") {
        if (!descends(entryPath)) continue;
        refuseUnsafe(entryPath, path);
        if (depth + 1 > kMaximumFolderDepth) {
          throw HuggingFaceDownloadError::downloadFailed(
              platform::printable(entryPath),
              listingError(ListingFault::tooDeep,
                           "The repository's folders are nested too deeply."));
        }
        listDirectory(entryPath, depth + 1);
      } else if (keeps(entryPath)) {
        refuseUnsafe(entryPath, path);
        entries_.push_back({entryPath, sizeOf(item)});
        if (entries_.size() > kMaximumEntries) {
          throw HuggingFaceDownloadError::downloadFailed(
              what, listingError(ListingFault::tooLarge, "The repository lists too many files."));
        }
      }
    }
  }

  // An entry must be a safe path strictly inside the folder being listed; anything else
  // (a folder that lists itself or an ancestor, a path climbing out) ends the download.
  static void refuseUnsafe(const std::string& entryPath, const std::string& folder) {
    if (!isSafeRelativePath(entryPath)) {
      throw HuggingFaceDownloadError::downloadFailed(
          platform::printable(entryPath),
          listingError(ListingFault::unsafePath, "The listing names an unsafe path."));
    }
    if (!folder.empty() && !startsWith(entryPath, folder + "/")) {
      throw HuggingFaceDownloadError::downloadFailed(
          platform::printable(entryPath),
          listingError(
              ListingFault::outsideFolder,
              "The listing of " + platform::printable(folder) + " names an entry outside it."));
    }
  }

  static std::int64_t sizeOf(const nlohmann::json& item) {
    const auto size = item.find("size");
    if (size == item.end() || !size->is_number_integer()) return -1;
    if (size->is_number_unsigned()) {
      const auto value = size->get<std::uint64_t>();
      return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(value);
    }
    return size->get<std::int64_t>();
  }

  bool matchesAPattern(const std::string& path) const {
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const std::string& p) {
      return startsWith(path, p) || startsWith(p, path + "/");
    });
  }
  bool beginsWithAPattern(const std::string& path) const {
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string& p) { return startsWith(path, p); });
  }

  bool descends(const std::string& path) const {
    if (subPath_) {
      return path == *subPath_ || startsWith(path, *subPath_ + "/") || matchesAPattern(path);
    }
    return patterns_.empty() || matchesAPattern(path);
  }

  bool keeps(const std::string& path) const {
    if (subPath_) {
      return startsWith(path, *subPath_ + "/") &&
             (patterns_.empty() || beginsWithAPattern(path) || endsWith(path, ".json") ||
              endsWith(path, ".model") || endsWith(path, ".bin"));
    }
    return patterns_.empty() || beginsWithAPattern(path) || endsWith(path, ".json") ||
           endsWith(path, ".txt");
  }

  const std::string remotePath_;
  const std::optional<std::string> subPath_;
  const std::vector<std::string> patterns_;
  const std::stop_token stopToken_;
  std::vector<ListingEntry> entries_;
  int listings_ = 0;
};

void createFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw platform::fileError("Could not create the folder", folder, error);
}

// The folder a destination's file goes into must lie inside the repository folder, also when
// something on disk is a symbolic link.
void refuseEscape(const fs::path& repoFolder, const fs::path& parent,
                  const std::string& entryPath) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(repoFolder, error);
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(parent, error);
  const auto [mismatch, rest] =
      std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  if (error || mismatch != base.end()) {
    throw HuggingFaceDownloadError::downloadFailed(
        platform::printable(entryPath),
        listingError(ListingFault::outsideFolder,
                     "The file would land outside the repository folder."));
  }
}

platform::ErrorRef sizeMismatch(std::int64_t listed, std::optional<std::int64_t> received) {
  return listingError(
      ListingFault::sizeMismatch,
      received ? "Received " + std::to_string(*received) + " bytes where the listing gave " +
                     std::to_string(listed) + "."
               : "Received more than the " + std::to_string(listed) + " bytes the listing gave.");
}

}  // namespace

const AppLogger& logger() {
  static const auto* instance = new AppLogger("DownloadUtils");
  return *instance;
}

DownloadConfig DownloadConfig::defaultConfig() {
  std::lock_guard lock(configMutex());
  return configOverride().value_or(DownloadConfig{});
}

void DownloadConfig::setDefaultConfigForTesting(std::optional<DownloadConfig> config) {
  std::lock_guard lock(configMutex());
  configOverride() = config;
}

HuggingFaceDownloadError::HuggingFaceDownloadError(Case errorCase, std::string description)
    : platform::Error("HuggingFaceDownloadError", static_cast<int>(errorCase),
                      std::move(description)),
      case_(errorCase) {}

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode,
                                                               std::string message) {
  HuggingFaceDownloadError error(Case::rateLimited,
                                 "Hugging Face rate limit encountered: " + message);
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
  static platform::HttpSession* const session = ModelRegistry::configuredSession().release();
  return *session;
}

namespace {

void fetchRepository(Repo repo, const fs::path& modelsRoot,
                     const std::optional<std::string>& variant,
                     const ProgressHandler& progressHandler, const std::stop_token& stopToken) {
  const std::string folderName = repo.folderName();
  logger().info("Downloading " + folderName + " from " +
                platform::withoutUserInfo(ModelRegistry::baseURL()) + "...");
  const fs::path repoFolder = modelsRoot / folderName;
  createFolder(repoFolder);
  // What a download that was killed mid-file left behind.
  platform::TemporaryFile::removeLeftovers(repoFolder);

  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  const auto subPath = repo.subPath();
  std::vector<std::string> patterns;
  for (const auto& name : required)
    patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

  if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});
  const std::string remotePath = repo.remotePath();
  const auto entries = Listing(remotePath, subPath, patterns, stopToken).run();
  const int n = static_cast<int>(entries.size());
  logger().info("Found " + std::to_string(n) + " files to download");

  std::int64_t totalBytes = 0;
  for (const auto& entry : entries) totalBytes = saturatingAdd(totalBytes, nonNegative(entry.size));
  std::int64_t doneBytes = 0;
  // Folders already found inside the repository folder and made, during this download.
  std::set<fs::path> readyFolders;
  const mode_t fileMode = platform::TemporaryFile::ordinaryFileMode();

  for (int i = 0; i < n; ++i) {
    const auto& entry = entries[static_cast<std::size_t>(i)];
    std::string relative = entry.path;
    if (subPath && startsWith(relative, *subPath + "/")) relative.erase(0, subPath->size() + 1);
    const fs::path destination = repoFolder / relative;

    // One look at the name: a file (or a link to one) is kept; a dangling link is replaced.
    std::error_code error;
    const fs::file_status found = fs::symlink_status(destination, error);
    const bool occupied = fs::exists(found);
    if (occupied && (!fs::is_symlink(found) || fs::exists(destination, error))) {
      doneBytes = saturatingAdd(doneBytes, nonNegative(entry.size));
      continue;
    }
    checkCancellation(stopToken);
    if (!readyFolders.contains(destination.parent_path())) {
      refuseEscape(repoFolder, destination.parent_path(), entry.path);
      createFolder(destination.parent_path());
      readyFolders.insert(destination.parent_path());
    }
    if (entry.size == 0) {
      std::ofstream{destination, std::ios::binary};
      continue;
    }

    auto request = authorizedRequest(
        ModelRegistry::resolveModel(remotePath, platform::percentEncodePath(entry.path)),
        stopToken);
    if (entry.size >= 0) request.maxBodyBytes = entry.size;

    platform::HttpSession::ProgressCallback onProgress;
    if (progressHandler) {
      onProgress = [total = totalBytes, done = doneBytes, handler = progressHandler, i, n](
                       std::int64_t written, std::int64_t) {
        if (total <= 0) return;
        const double fraction = std::min(
            0.5 * static_cast<double>(saturatingAdd(done, written)) / static_cast<double>(total),
            0.5);
        handler({fraction, DownloadPhase::downloading(i, n)});
      };
    }

    platform::DownloadResponse answer;
    try {
      answer = hubRequest(
          [&] { return sharedSession().download(request, destination.parent_path(), onProgress); });
    } catch (const platform::Error& e) {
      if (e.domain() == platform::kNetworkErrorDomain &&
          e.code() == static_cast<int>(platform::NetworkErrorCode::responseTooLarge) &&
          entry.size >= 0) {
        throw HuggingFaceDownloadError::downloadFailed(entry.path,
                                                       sizeMismatch(entry.size, std::nullopt));
      }
      throw;
    }
    const int status = answer.response.statusCode;
    if (status < 100) throw HuggingFaceDownloadError::invalidResponse();
    if (status == 429 || status == 503) {
      throw HuggingFaceDownloadError::rateLimited(status,
                                                  "Rate limited while downloading " + entry.path);
    }
    if (status < 200 || status > 299) {
      throw HuggingFaceDownloadError::downloadFailed(entry.path, httpStatusError(status));
    }
    if (entry.size >= 0 && answer.bytesWritten != entry.size) {
      throw HuggingFaceDownloadError::downloadFailed(entry.path,
                                                     sizeMismatch(entry.size, answer.bytesWritten));
    }
    if (occupied) fs::remove_all(destination, error);
    answer.file.moveTo(destination, fileMode);

    doneBytes = saturatingAdd(doneBytes, nonNegative(entry.size));
    if ((i + 1) % 10 == 0 || i + 1 == n) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
    }
    if (progressHandler) {
      const double fraction =
          totalBytes > 0 ? 0.5 * static_cast<double>(doneBytes) / static_cast<double>(totalBytes)
                         : 0.5 * static_cast<double>(i + 1) / static_cast<double>(n);
      progressHandler({fraction, DownloadPhase::downloading(i + 1, n)});
    }
  }

  for (const auto& name : required) {
    std::error_code error;
    if (!fs::exists(repoFolder / name, error)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + folderName);
}

}  // namespace

void downloadRepo(Repo repo, const fs::path& modelsRoot, const std::optional<std::string>& variant,
                  ProgressHandler progressHandler, std::stop_token stopToken) {
  const RepositoryFolderLock lock(modelsRoot / repo.folderName());
  downloadRepo(lock, repo, modelsRoot, variant, std::move(progressHandler), std::move(stopToken));
}

void downloadRepo(const RepositoryFolderLock& held, Repo repo, const fs::path& modelsRoot,
                  const std::optional<std::string>& variant, ProgressHandler progressHandler,
                  std::stop_token stopToken) {
  assert(held.holds(modelsRoot / repo.folderName()));
  (void)held;
  try {
    fetchRepository(repo, modelsRoot, variant, progressHandler, stopToken);
  } catch (...) {
    // Whatever a stopped transfer ended with, the caller asked for it.
    if (stopToken.stop_requested()) throw CancellationError();
    throw;
  }
}

}  // namespace korvane::DownloadUtils
