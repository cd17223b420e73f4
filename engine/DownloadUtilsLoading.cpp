// The compiled-model loader of DownloadUtils: one attempt (loadModelsOnce) and the retry around
// it, plus the repository folder lock.

#include "engine/DownloadUtils.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "engine/Shared/SystemInfo.hpp"
#include "platform/base/Error.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace korvane::DownloadUtils {

namespace fs = std::filesystem;

namespace {

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// The hidden file "." + folder name + suffix in the folder's parent (a trailing slash allowed).
fs::path besideFolder(const fs::path& repositoryFolder, const std::string& suffix) {
  fs::path folder = repositoryFolder;
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder.parent_path() / ("." + folder.filename().string() + suffix);
}

bool pathExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

std::string milliseconds(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
  return std::string(text, end);
}

// What must be on disk before a repository counts as complete here: its required models and
// the vocabulary. The listing leaves the vocabulary out of the required set, so one listing
// that lacked it would otherwise leave the folder without it for good; asking the hub again
// costs one listing and fetches only what is missing.
std::vector<std::string> filesTheSetNeeds(Repo repo, const std::optional<std::string>& variant) {
  auto names = ModelNames::getRequiredModelNames(repo, variant);
  names.push_back(ModelNames::ASR::vocabulary(repo));
  return names;
}

// Runs the download with the folder marked as unfinished until it succeeds.
RepositoryContent downloadMarked(const RepositoryFolderLock& held, Repo repo,
                                 const fs::path& modelsRoot,
                                 const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler,
                                 const std::stop_token& stopToken) {
  const fs::path marker = unfinishedDownloadMarker(modelsRoot / repo.folderName());
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw platform::fileError("Could not create the file", marker,
                              std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  const auto content = downloadRepo(held, repo, modelsRoot, variant, progressHandler, stopToken);
  std::error_code ignored;  // a marker left behind costs one more listing, nothing else
  fs::remove(marker, ignored);
  return content;
}

// One attempt. Sets contentAtFault when it fails because of what the repository folder holds
// (rather than because of the network, the hub or the disk).
LoadedModels loadModelsOnce(const RepositoryFolderLock& held, Repo repo,
                            const std::vector<std::string>& modelNames, const fs::path& modelsRoot,
                            platform::MLComputeUnits computeUnits,
                            const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler,
                            const std::stop_token& stopToken, const LoadRequirements& requirements,
                            bool& contentAtFault) {
  contentAtFault = false;
  SystemInfo::logOnce(logger());
  checkCancellation(stopToken);

  std::error_code ec;
  fs::create_directories(modelsRoot, ec);
  if (ec) throw platform::fileError("Could not create the folder", modelsRoot, ec);

  const fs::path repoFolder = modelsRoot / repo.folderName();
  // After a download that did not finish, the names alone prove nothing: a model folder may
  // hold its "coremldata.bin" without the rest, and the vocabulary may be missing.
  bool complete = !pathExists(unfinishedDownloadMarker(repoFolder));
  for (const auto& name : filesTheSetNeeds(repo, variant)) {
    if (!complete) break;
    complete = pathExists(repoFolder / name);
  }
  // Where the fetch left the bar: the loads fill the rest.
  double loadFrom = setDownloadEnd;
  if (!complete) {
    logger().info("Models not found in cache at " + repoFolder.string());
    if (downloadMarked(held, repo, modelsRoot, variant, progressHandler, stopToken) ==
        RepositoryContent::checkpoint)
      loadFrom = importEnd;
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
    report(progressHandler, setDownloadEnd, DownloadPhase::downloading(0, 0));
  }

  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.checkOnly = requirements.checkOnly;

  LoadedModels models;
  std::uint64_t memoryLeft = requirements.memoryLimit;
  const std::size_t n = modelNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
    const fs::path modelPath = repoFolder / name;
    contentAtFault = true;
    if (!pathExists(modelPath)) {
      throw ModelFileError(ModelFileError::fileNoSuchFile, "Model file not found: " + name,
                           modelPath);
    }
    if (!fs::is_directory(modelPath, ec)) {
      throw ModelFileError(ModelFileError::fileReadCorruptFile,
                           "Model path is not a directory: " + name, modelPath);
    }
    const fs::path dataFile = modelPath / ModelNames::compiledModelDataFile;
    if (!pathExists(dataFile)) {
      logger().error("Missing coremldata.bin in " + name);
      throw ModelFileError(ModelFileError::fileReadCorruptFile,
                           "Missing coremldata.bin in model: " + name, dataFile);
    }
    contentAtFault = false;
    checkCancellation(stopToken);
    report(progressHandler,
           loadFrom + (1.0 - loadFrom) * static_cast<double>(i) / static_cast<double>(n),
           DownloadPhase::compiling(name));

    const auto start = std::chrono::steady_clock::now();
    contentAtFault = true;
    auto model = platform::MLModel::load(modelPath, configuration, memoryLeft, stopToken);
    contentAtFault = false;
    memoryLeft -= std::min(memoryLeft, model->memoryBytes());
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    logger().info("Compiled model " + name + " in " + milliseconds(elapsed.count()) +
                  " ms :: " + SystemInfo::summary());
    for (const auto& note : model->loadNotes()) logger().info(name + ": " + note);
    models[name] = std::move(model);
  }
  if (requirements.checkContents) {
    contentAtFault = true;
    requirements.checkContents(repoFolder, models);
    contentAtFault = false;
  }
  if (requirements.completesSet) {
    // The set has loaded: the checkpoint it came from is no longer needed.
    std::error_code ignored;
    if (fs::remove(checkpointFile(repoFolder), ignored))
      logger().info("Deleted the checkpoint the set was imported from");
    fs::remove(partialCheckpointFile(repoFolder), ignored);
  }
  report(progressHandler, 1.0, DownloadPhase::compiling(""));
  return models;
}

}  // namespace

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                        const fs::path& modelsRoot, platform::MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant, ProgressHandler progressHandler,
                        std::stop_token stopToken, const LoadRequirements& requirements) {
  SystemInfo::logOnce(logger());
  const fs::path repoFolder = modelsRoot / repo.folderName();
  RepositoryFolderLock lock(repoFolder);

  bool contentAtFault = false;
  try {
    return loadModelsOnce(lock, repo, modelNames, modelsRoot, computeUnits, variant,
                          progressHandler, stopToken, requirements, contentAtFault);
  } catch (const ModelPreparationError&) {
    // The import would refuse the same checkpoint again; the folder is as it was.
    throw;
  } catch (...) {
    // A stopped load is over: no second attempt, and nothing is deleted.
    if (stoppedInFlight(stopToken)) throw CancellationError();
    logger().warning("First load failed: " + platform::describeCurrentException());
  }
  if (contentAtFault) {
    logger().info("Deleting cache and re-downloading\u2026");
    std::error_code ignored;
    fs::remove_all(repoFolder, ignored);
  } else {
    // A network, hub or disk failure says nothing against the files already here.
    logger().info("Keeping the downloaded files and trying again");
  }
  try {
    return loadModelsOnce(lock, repo, modelNames, modelsRoot, computeUnits, variant,
                          progressHandler, stopToken, requirements, contentAtFault);
  } catch (...) {
    rethrowStopAsCancellation(stopToken);
  }
}

fs::path unfinishedDownloadMarker(const fs::path& repositoryFolder) {
  return besideFolder(repositoryFolder, ".incomplete");
}

fs::path checkpointFile(const fs::path& repositoryFolder) {
  return besideFolder(repositoryFolder, ".nemo");
}

fs::path partialCheckpointFile(const fs::path& repositoryFolder) {
  return besideFolder(repositoryFolder, ".nemo.part");
}

// ----- RepositoryFolderLock --------------------------------------------------------------------

struct RepositoryFolderLock::Entry {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;  // guarded by mutex
};

fs::path RepositoryFolderLock::lockFilePath(const fs::path& repositoryFolder) {
  return besideFolder(repositoryFolder, ".lock");
}

bool RepositoryFolderLock::holds(const fs::path& repositoryFolder) const {
  return held_ && entry_ == entryFor(repositoryFolder);
}

RepositoryFolderLock::RepositoryFolderLock(fs::path repositoryFolder) {
  acquire(repositoryFolder, true);
}

std::unique_ptr<RepositoryFolderLock> RepositoryFolderLock::tryLock(fs::path repositoryFolder) {
  std::unique_ptr<RepositoryFolderLock> lock(new RepositoryFolderLock());
  if (!lock->acquire(repositoryFolder, false)) return nullptr;
  return lock;
}

bool RepositoryFolderLock::acquire(const fs::path& repositoryFolder, bool wait) {
  entry_ = entryFor(repositoryFolder);
  {
    std::unique_lock guard(entry_->mutex);
    if (!wait && entry_->held) return false;
    entry_->released.wait(guard, [&] { return !entry_->held; });
    entry_->held = true;
  }
  held_ = true;

  const fs::path lockFile = lockFilePath(repositoryFolder);
  std::error_code ignored;
  fs::create_directories(lockFile.parent_path(), ignored);
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return true;  // a read-only store: the in-process lock must do
  int result;
  do {
    result = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
    if (busy) {
      {
        std::lock_guard guard(entry_->mutex);
        entry_->held = false;
      }
      entry_->released.notify_all();
      held_ = false;
      return false;
    }
  }
  return true;
}

RepositoryFolderLock::~RepositoryFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  if (!held_) return;
  {
    std::lock_guard guard(entry_->mutex);
    entry_->held = false;
  }
  entry_->released.notify_all();
}

std::shared_ptr<RepositoryFolderLock::Entry> RepositoryFolderLock::entryFor(
    const fs::path& repositoryFolder) {
  static std::mutex registryMutex;
  static auto* registry = new std::map<std::string, std::shared_ptr<Entry>>();
  // Keyed by the real path of the models root, which outlives the folder itself.
  fs::path folder = repositoryFolder;
  if (folder.filename().empty()) folder = folder.parent_path();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(folder.parent_path(), ec), ec);
  const std::string key = (root / folder.filename()).lexically_normal().string();
  std::lock_guard guard(registryMutex);
  auto& entry = (*registry)[key];
  if (!entry) entry = std::make_shared<Entry>();
  return entry;
}

}  // namespace korvane::DownloadUtils
