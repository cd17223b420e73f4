#include "engine/DownloadUtils.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "engine/Import/NemoImporter.hpp"
#include "engine/ModelRegistry.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"
#include "platform/base/PrintableText.hpp"
#include "platform/base/Sha256.hpp"
#include "platform/net/HttpSession.hpp"
#include "platform/net/TemporaryFile.hpp"
#include "platform/net/Url.hpp"

#include <nlohmann/json.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <cassert>
#include <charconv>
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
enum class ListingFault {
  unsafePath = 1,
  outsideFolder,
  tooDeep,
  tooLarge,
  sizeMismatch,
  digestMismatch
};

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
  // The file's SHA-256 (64 lower-case hex digits) when the hub lists one (its "lfs" "oid").
  std::optional<std::string> sha256 = std::nullopt;
};

// What the listing found at the top of the folder listed: its folders' names and its
// checkpoint files.
struct ListingTop {
  std::set<std::string> folders;
  std::vector<ListingEntry> checkpoints;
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
  // After run().
  const ListingTop& top() const { return top_; }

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
      if (depth == 0) noteTop(entryPath, path, type, item);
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

  // A folder or a checkpoint file at the top of the folder listed, by its name there.
  void noteTop(const std::string& entryPath, const std::string& folder, const std::string& type,
               const nlohmann::json& item) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    if (!startsWith(entryPath, prefix)) return;
    const std::string name = entryPath.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) return;
    if (type == "directory") {
      top_.folders.insert(name);
    } else if (endsWith(name, ".nemo")) {
      refuseUnsafe(entryPath, folder);
      top_.checkpoints.push_back({entryPath, sizeOf(item), sha256Of(item)});
    }
  }

  static std::optional<std::string> sha256Of(const nlohmann::json& item) {
    const auto lfs = item.find("lfs");
    if (lfs == item.end() || !lfs->is_object()) return std::nullopt;
    const auto oid = lfs->find("oid");
    if (oid == lfs->end() || !oid->is_string()) return std::nullopt;
    std::string digest = oid->get<std::string>();
    if (startsWith(digest, "sha256:")) digest.erase(0, 7);
    if (digest.size() != 64) return std::nullopt;
    for (char& c : digest) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return digest;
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
  ListingTop top_;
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

HuggingFaceDownloadError HuggingFaceDownloadError::nothingToDownload(
    std::string repository, const std::vector<std::string>& modelFolders,
    const std::string& checkpoint) {
  std::string folders;
  for (std::size_t i = 0; i < modelFolders.size(); ++i) {
    folders += (i == 0 ? "" : i + 1 == modelFolders.size() ? " and " : ", ") + modelFolders[i];
  }
  HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + repository +
                                                          " holds neither the model folders " +
                                                          folders + " nor the checkpoint " +
                                                          checkpoint + ".");
  error.path_ = std::move(repository);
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

// Guards the testing overrides of the free space and the import shape.
std::mutex& freeSpaceMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::optional<std::uint64_t>& freeSpaceOverride() {  // guarded by freeSpaceMutex()
  static auto* value = new std::optional<std::uint64_t>;
  return *value;
}

// The bytes an unprivileged process may still write on the folder's file system; the most
// there can be when the file system does not say.
std::uint64_t freeDiskSpace(const fs::path& folder) {
  {
    std::lock_guard lock(freeSpaceMutex());
    if (freeSpaceOverride()) return *freeSpaceOverride();
  }
  struct statvfs status {};
  if (::statvfs(folder.c_str(), &status) != 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
}

// "5.1 GB", "340.0 MB", "12.3 kB": decimal units, one decimal, whatever the locale.
std::string byteCount(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  const char* unit = value >= 1e9 ? "GB" : value >= 1e6 ? "MB" : "kB";
  const double scaled = value / (value >= 1e9 ? 1e9 : value >= 1e6 ? 1e6 : 1e3);
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, scaled, std::chars_format::fixed, 1).ptr;
  return std::string(text, end) + " " + unit;
}

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// The file's answer checked: a status that is a failure, and a size other than the listing's.
void checkFileAnswer(const ListingEntry& entry, int status, std::int64_t bytesWritten) {
  if (status < 100) throw HuggingFaceDownloadError::invalidResponse();
  if (status == 429 || status == 503) {
    throw HuggingFaceDownloadError::rateLimited(status,
                                                "Rate limited while downloading " + entry.path);
  }
  if (status < 200 || status > 299) {
    throw HuggingFaceDownloadError::downloadFailed(entry.path, httpStatusError(status));
  }
  if (entry.size >= 0 && bytesWritten != entry.size) {
    throw HuggingFaceDownloadError::downloadFailed(entry.path,
                                                   sizeMismatch(entry.size, bytesWritten));
  }
}

// A session failure that is the body outgrowing the listed size, as that mismatch.
template <typename Request>
auto fileRequest(const ListingEntry& entry, Request&& request) {
  try {
    return hubRequest(std::forward<Request>(request));
  } catch (const platform::Error& e) {
    if (e.domain() == platform::kNetworkErrorDomain &&
        e.code() == static_cast<int>(platform::NetworkErrorCode::responseTooLarge) &&
        entry.size >= 0) {
      throw HuggingFaceDownloadError::downloadFailed(entry.path,
                                                     sizeMismatch(entry.size, std::nullopt));
    }
    throw;
  }
}

// The repository's listing, and what it shows the repository to hold.
struct ListedRepository {
  RepositoryContent content = RepositoryContent::modelSet;
  std::vector<ListingEntry> setFiles;  // for a set
  ListingEntry checkpoint;             // for a checkpoint
};

ListedRepository listRepository(Repo repo, const std::vector<std::string>& required,
                                const ProgressHandler& progressHandler,
                                const std::stop_token& stopToken) {
  const auto subPath = repo.subPath();
  std::vector<std::string> patterns;
  for (const auto& name : required)
    patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

  report(progressHandler, 0.0, DownloadPhase::listing());
  Listing listing(repo.remotePath(), subPath, patterns, stopToken);
  ListedRepository listed;
  listed.setFiles = listing.run();
  const ListingTop& top = listing.top();

  const auto listedFolder = [&](const std::string& name) { return top.folders.contains(name); };
  const bool anyFolder = std::any_of(required.begin(), required.end(), listedFolder);
  const bool allFolders = std::all_of(required.begin(), required.end(), listedFolder);
  // The version's own checkpoint, else the only one there is.
  const ListingEntry* checkpoint = nullptr;
  for (const auto& entry : top.checkpoints) {
    if (fs::path(entry.path).filename() == repo.checkpointName()) checkpoint = &entry;
  }
  if (!checkpoint && top.checkpoints.size() == 1) checkpoint = &top.checkpoints.front();

  // A set that lacks a folder is still fetched as far as it goes, when there is no
  // checkpoint: the missing folder is then what the error names.
  if (allFolders || (anyFolder && !checkpoint)) {
    logger().info("Found " + std::to_string(listed.setFiles.size()) + " files to download");
    return listed;
  }
  if (!checkpoint) {
    throw HuggingFaceDownloadError::nothingToDownload(repo.remotePath(), required,
                                                      repo.checkpointName());
  }
  listed.content = RepositoryContent::checkpoint;
  listed.checkpoint = *checkpoint;
  listed.setFiles.clear();
  logger().info("Found the checkpoint " + platform::printable(checkpoint->path) +
                (checkpoint->size >= 0
                     ? " (" + byteCount(static_cast<std::uint64_t>(checkpoint->size)) + ")"
                     : std::string()));
  return listed;
}

void fetchSet(Repo repo, const fs::path& repoFolder, const std::vector<ListingEntry>& entries,
              const ProgressHandler& progressHandler, const std::stop_token& stopToken) {
  const auto subPath = repo.subPath();
  const std::string remotePath = repo.remotePath();
  const int n = static_cast<int>(entries.size());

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
        const double fraction =
            std::min(setDownloadEnd * static_cast<double>(saturatingAdd(done, written)) /
                         static_cast<double>(total),
                     setDownloadEnd);
        handler({fraction, DownloadPhase::downloading(i, n)});
      };
    }

    auto answer = fileRequest(entry, [&] {
      return sharedSession().download(request, destination.parent_path(), onProgress);
    });
    checkFileAnswer(entry, answer.response.statusCode, answer.bytesWritten);
    if (occupied) fs::remove_all(destination, error);
    answer.file.moveTo(destination, fileMode);

    doneBytes = saturatingAdd(doneBytes, nonNegative(entry.size));
    if ((i + 1) % 10 == 0 || i + 1 == n) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
    }
    if (progressHandler) {
      const double fraction =
          totalBytes > 0
              ? setDownloadEnd * static_cast<double>(doneBytes) / static_cast<double>(totalBytes)
              : setDownloadEnd * static_cast<double>(i + 1) / static_cast<double>(n);
      progressHandler({fraction, DownloadPhase::downloading(i + 1, n)});
    }
  }
}

std::int64_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

std::optional<conformer::SetShape>& importShapeOverride() {  // guarded by freeSpaceMutex()
  static auto* value = new std::optional<conformer::SetShape>;
  return *value;
}

// The shape a version's checkpoint must have; nothing for one the importer takes in no shape
// of (the hybrid 110m, which it refuses with its own line).
std::optional<conformer::SetShape> importShape(Repo repo) {
  {
    std::lock_guard lock(freeSpaceMutex());
    if (importShapeOverride()) return importShapeOverride();
  }
  switch (repo.value()) {
    case Repo::parakeet:
      return conformer::SetShape::v3();
    case Repo::parakeetV2:
      return conformer::SetShape::v2();
    case Repo::parakeetTdtCtc110m:
      return std::nullopt;
  }
  return std::nullopt;
}

// Brings the partial file up to the whole checkpoint, resuming from the bytes it holds (which
// stay on a failure or a stop, for the next call); returns the final answer's status (a 416
// for a file already whole counts as a 200) and the bytes the file then holds. Progress is the
// bytes in the file.
struct Transfer {
  int status = 0;
  std::int64_t fileBytes = 0;
};
Transfer transferCheckpoint(const platform::HttpRequest& request, const fs::path& partial,
                            const platform::HttpSession::ProgressCallback& onProgress) {
  const auto answer = sharedSession().resumeDownload(request, partial, onProgress);
  const int status = answer.response.statusCode;
  return {status == 416 && answer.complete ? 200 : status, answer.fileBytes};
}

// Downloads the listed checkpoint into checkpointFile() unless it is there already, after
// checking that the rest of it and the set it becomes fit on the disk.
void downloadCheckpoint(Repo repo, const fs::path& modelsRoot, const ListingEntry& entry,
                        const ProgressHandler& progressHandler, const std::stop_token& stopToken) {
  const fs::path repoFolder = modelsRoot / repo.folderName();
  const fs::path kept = checkpointFile(repoFolder);
  const fs::path partial = partialCheckpointFile(repoFolder);
  std::error_code error;
  const std::int64_t keptBytes = fileSize(kept);
  if (keptBytes >= 0 && (entry.size < 0 || keptBytes == entry.size)) {
    logger().info("Found the downloaded checkpoint " + kept.string());
    const auto needed = static_cast<std::uint64_t>(keptBytes);
    if (const auto available = freeDiskSpace(modelsRoot); available < needed)
      throw DiskSpaceError(modelsRoot, needed, available);
    report(progressHandler, checkpointDownloadEnd, DownloadPhase::downloading(1, 1));
    return;
  }
  if (keptBytes >= 0) {
    logger().info("The kept checkpoint is not the listed size: downloading it again");
    fs::remove(kept, error);
  }
  std::int64_t held = std::max<std::int64_t>(fileSize(partial), 0);
  if (entry.size >= 0 && held > entry.size) {
    fs::remove(partial, error);
    held = 0;
  }
  // The set holds the weights as float32: about the checkpoint's size.
  const std::uint64_t listed = static_cast<std::uint64_t>(nonNegative(entry.size));
  const std::uint64_t needed = listed - static_cast<std::uint64_t>(held) + listed;
  if (const auto available = freeDiskSpace(modelsRoot); available < needed)
    throw DiskSpaceError(modelsRoot, needed, available);

  checkCancellation(stopToken);
  logger().info("Downloading the checkpoint " + platform::printable(entry.path) +
                (held > 0 ? " from byte " + std::to_string(held) : std::string()));
  auto request = authorizedRequest(
      ModelRegistry::resolveModel(repo.remotePath(), platform::percentEncodePath(entry.path)),
      stopToken);
  if (entry.size >= 0) request.maxBodyBytes = entry.size;
  // The check of a listed digest reads the whole file again: it has its own end of the span.
  const double bytesEnd = entry.sha256 ? checkpointCheckStart : checkpointDownloadEnd;
  platform::HttpSession::ProgressCallback onProgress;
  if (progressHandler && entry.size > 0) {
    onProgress = [&](std::int64_t inFile, std::int64_t) {
      const double fraction =
          bytesEnd * std::min(static_cast<double>(inFile) / static_cast<double>(entry.size), 1.0);
      progressHandler({fraction, DownloadPhase::downloading(0, 1)});
    };
  }
  const Transfer transfer =
      fileRequest(entry, [&] { return transferCheckpoint(request, partial, onProgress); });
  try {
    checkFileAnswer(entry, transfer.status, transfer.fileBytes);
  } catch (const HuggingFaceDownloadError& e) {
    // Bytes of another length are no start to resume from.
    if (e.errorCase() == HuggingFaceDownloadError::Case::downloadFailed && transfer.status >= 200 &&
        transfer.status <= 299)
      fs::remove(partial, error);
    throw;
  }
  if (entry.sha256) {
    logger().info("Checking the checkpoint's SHA-256");
    platform::Sha256Progress onHashed;
    if (progressHandler) {
      report(progressHandler, checkpointCheckStart, DownloadPhase::downloading(0, 1));
      onHashed = [&](std::uint64_t hashed, std::uint64_t total) {
        if (total == 0) return;
        const double share =
            std::min(static_cast<double>(hashed) / static_cast<double>(total), 1.0);
        progressHandler(
            {checkpointCheckStart + (checkpointDownloadEnd - checkpointCheckStart) * share,
             DownloadPhase::downloading(0, 1)});
      };
    }
    const std::string digest = platform::sha256Hex(partial, stopToken, onHashed);
    if (digest != *entry.sha256) {
      fs::remove(partial, error);
      throw HuggingFaceDownloadError::downloadFailed(
          entry.path, listingError(ListingFault::digestMismatch, "The file's SHA-256 is " + digest +
                                                                     " where the listing gave " +
                                                                     *entry.sha256 + "."));
    }
  }
  fs::rename(partial, kept, error);
  if (error) throw platform::fileError("Could not move the file to", kept, error);
  logger().info("Downloaded the checkpoint into " + kept.string());
  report(progressHandler, checkpointDownloadEnd, DownloadPhase::downloading(1, 1));
}

// Imports the kept checkpoint into the repository folder, under the lock held.
void importCheckpoint(const RepositoryFolderLock& held, Repo repo, const fs::path& modelsRoot,
                      const ProgressHandler& progressHandler, const std::stop_token& stopToken) {
  const fs::path repoFolder = modelsRoot / repo.folderName();
  import::ImportRequest request;
  request.checkpoint = checkpointFile(repoFolder);
  const std::string source = std::string(ModelRegistry::kDefaultBaseURL) + "/" + repo.remotePath();
  if (const auto shape = importShape(repo)) {
    request.targets = {{repo.name(), *shape, repoFolder, repo.name(), source}};
  } else {
    request.destination = repoFolder;
  }
  request.stop = stopToken;
  request.heldLock = &held;
  request.notice = [](const std::string& line) { logger().info(line); };
  if (progressHandler) {
    request.progress = [&](std::uint64_t written, std::uint64_t total) {
      if (total == 0) return;
      const double share = std::min(static_cast<double>(written) / static_cast<double>(total), 1.0);
      progressHandler({checkpointDownloadEnd + (importEnd - checkpointDownloadEnd) * share,
                       DownloadPhase::importing()});
    };
  }
  report(progressHandler, checkpointDownloadEnd, DownloadPhase::importing());
  logger().info("Importing the checkpoint into " + repoFolder.string());
  try {
    const auto result = import::NemoImporter::run(request);
    logger().info("Imported the checkpoint: " + std::to_string(result.vocabularySize) +
                  " tokens, " + byteCount(result.bytesWritten) + " of models");
  } catch (...) {
    if (stopToken.stop_requested()) throw CancellationError();
    const auto cause = platform::currentExceptionAsError();
    logger().error("The checkpoint could not be imported: " +
                   (cause ? cause->localizedDescription() : platform::describeCurrentException()));
    throw ModelPreparationError(cause);
  }
  report(progressHandler, importEnd, DownloadPhase::importing());
}

RepositoryContent fetchRepository(const RepositoryFolderLock& held, Repo repo,
                                  const fs::path& modelsRoot,
                                  const std::optional<std::string>& variant,
                                  const ProgressHandler& progressHandler,
                                  const std::stop_token& stopToken) {
  const std::string folderName = repo.folderName();
  logger().info("Downloading " + folderName + " from " +
                platform::withoutUserInfo(ModelRegistry::baseURL()) + "...");
  const fs::path repoFolder = modelsRoot / folderName;
  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  const auto listed = listRepository(repo, required, progressHandler, stopToken);
  if (listed.content == RepositoryContent::checkpoint) {
    createFolder(modelsRoot);
    downloadCheckpoint(repo, modelsRoot, listed.checkpoint, progressHandler, stopToken);
    checkCancellation(stopToken);
    importCheckpoint(held, repo, modelsRoot, progressHandler, stopToken);
  } else {
    createFolder(repoFolder);
    // What a download that was killed mid-file left behind.
    platform::TemporaryFile::removeLeftovers(repoFolder);
    fetchSet(repo, repoFolder, listed.setFiles, progressHandler, stopToken);
  }
  for (const auto& name : required) {
    std::error_code error;
    if (!fs::exists(repoFolder / name, error)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + folderName);
  return listed.content;
}

}  // namespace

void setFreeDiskSpaceForTesting(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(freeSpaceMutex());
  freeSpaceOverride() = bytes;
}

void setImportShapeForTesting(std::optional<conformer::SetShape> shape) {
  std::lock_guard lock(freeSpaceMutex());
  importShapeOverride() = shape;
}

DiskSpaceError::DiskSpaceError(fs::path folder, std::uint64_t neededBytes,
                               std::uint64_t availableBytes)
    : platform::Error("Korvane.DiskSpace", 1,
                      "Not enough disk space in " + folder.string() + ": the model needs " +
                          byteCount(neededBytes) + ", " + byteCount(availableBytes) + " is free."),
      folder_(std::move(folder)),
      neededBytes_(neededBytes),
      availableBytes_(availableBytes) {}

ModelPreparationError::ModelPreparationError(platform::ErrorRef underlying)
    : platform::Error("Korvane.ModelPreparation", 1,
                      "The model could not be prepared: " +
                          (underlying ? underlying->localizedDescription() : std::string())),
      underlying_(std::move(underlying)) {}

RepositoryContent downloadRepo(Repo repo, const fs::path& modelsRoot,
                               const std::optional<std::string>& variant,
                               ProgressHandler progressHandler, std::stop_token stopToken) {
  const RepositoryFolderLock lock(modelsRoot / repo.folderName());
  return downloadRepo(lock, repo, modelsRoot, variant, std::move(progressHandler),
                      std::move(stopToken));
}

RepositoryContent downloadRepo(const RepositoryFolderLock& held, Repo repo,
                               const fs::path& modelsRoot,
                               const std::optional<std::string>& variant,
                               ProgressHandler progressHandler, std::stop_token stopToken) {
  assert(held.holds(modelsRoot / repo.folderName()));
  try {
    return fetchRepository(held, repo, modelsRoot, variant, progressHandler, stopToken);
  } catch (...) {
    // Whatever a stopped transfer ended with, the caller asked for it.
    if (stopToken.stop_requested()) throw CancellationError();
    throw;
  }
}

}  // namespace korvane::DownloadUtils
