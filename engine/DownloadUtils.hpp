#pragma once
// DownloadUtils: the engine's model hub client. It lists a catalogue repository on the hub and
// makes its set present in the model store from what the listing holds: the files of a set in
// the runtime's format (one file per request, each streamed into a temporary file beside its
// destination and renamed into place once complete), or NVIDIA's checkpoint, downloaded with
// resume into a hidden file beside the repository folder and imported into it
// (import::NemoImporter). It defines the progress record that the download, the import and the
// compiled-model loader report.
// It owns nothing but the process-wide hub session, made once on first use and never destroyed.
// Thread safety: every operation may be called from any thread; two downloads of one repository
// folder must not overlap (the loader serialises them).

#include "engine/ModelNames.hpp"
#include "platform/base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class HttpSession;
}

namespace korvane {

class AppLogger;

namespace DownloadUtils {

// What a download-and-load is doing: listing the repository, downloading its files (a set,
// or a checkpoint), importing a downloaded checkpoint into a set, or loading the set.
class DownloadPhase {
 public:
  enum class Kind { downloading, compiling, listing, importing };

  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return DownloadPhase(Kind::downloading, completedFiles, totalFiles, {});
  }
  static DownloadPhase compiling(std::string modelName) {
    return DownloadPhase(Kind::compiling, 0, 0, std::move(modelName));
  }
  static DownloadPhase listing() { return DownloadPhase(Kind::listing, 0, 0, {}); }
  static DownloadPhase importing() { return DownloadPhase(Kind::importing, 0, 0, {}); }

  Kind kind() const { return kind_; }
  // Set for `downloading` only (0 otherwise).
  int completedFiles() const { return completedFiles_; }
  int totalFiles() const { return totalFiles_; }
  // Set for `compiling` only (empty otherwise).
  const std::string& modelName() const { return modelName_; }

  friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;

 private:
  DownloadPhase(Kind kind, int completed, int total, std::string modelName)
      : kind_(kind),
        completedFiles_(completed),
        totalFiles_(total),
        modelName_(std::move(modelName)) {}

  Kind kind_;
  int completedFiles_;
  int totalFiles_;
  std::string modelName_;
};

// The spans of one progress bar from the first byte to the loaded set, which never goes back.
// A set in the runtime's format: its files by bytes from 0.0 to setDownloadEnd, then the loads
// up to 1.0. A checkpoint: its bytes from 0.0 to checkpointCheckStart and the check of its
// listed SHA-256 by bytes hashed up to checkpointDownloadEnd (without a listed digest the bytes
// take the whole span), the import by bytes written up to importEnd, then the loads up to 1.0.
// Nothing to fetch: the loads from setDownloadEnd.
inline constexpr double setDownloadEnd = 0.5;
inline constexpr double checkpointDownloadEnd = 0.6;
inline constexpr double checkpointCheckStart = checkpointDownloadEnd - 0.03;
inline constexpr double importEnd = 0.9;

// One progress report. fractionCompleted is the share of the whole download-and-load that is
// done, in the spans above. Stored as given.
struct DownloadProgress {
  double fractionCompleted = 0.0;
  DownloadPhase phase = DownloadPhase::listing();

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Receives progress reports; may be called from any thread, must be cheap and must not throw.
// An empty function means no reports.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

// Request settings. timeout is in seconds and limits the time without data, not the transfer:
// a hub that sends nothing for a minute has failed (a network error, "The request timed
// out."), while a slow transfer that keeps delivering goes on for as long as it takes.
struct DownloadConfig {
  double timeout = 60.0;

  // The configuration every hub request uses (timeout 60 seconds).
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
  // A repository that holds neither a set nor a checkpoint (case modelNotFound, path the
  // repository): "Model file not found: " + repository + " holds neither the model folders "
  // + the folders + " nor the checkpoint " + checkpoint + ".".
  static HuggingFaceDownloadError nothingToDownload(std::string repository,
                                                    const std::vector<std::string>& modelFolders,
                                                    const std::string& checkpoint);

  Case errorCase() const { return case_; }
  int statusCode() const { return statusCode_; }           // rateLimited
  const std::string& message() const { return message_; }  // rateLimited
  const std::string& path() const { return path_; }        // downloadFailed, modelNotFound
  const platform::ErrorRef& underlying() const { return underlying_; }  // downloadFailed

 private:
  HuggingFaceDownloadError(Case errorCase, std::string description);

  Case case_;
  int statusCode_ = 0;
  std::string message_;
  std::string path_;
  platform::ErrorRef underlying_;
};

// Too little free space in the model store for a checkpoint and the set it becomes:
// "Not enough disk space in <folder>: the model needs 5.1 GB, 1.2 GB is free."
class DiskSpaceError : public platform::Error {
 public:
  DiskSpaceError(std::filesystem::path folder, std::uint64_t neededBytes,
                 std::uint64_t availableBytes);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::uint64_t neededBytes() const noexcept { return neededBytes_; }
  std::uint64_t availableBytes() const noexcept { return availableBytes_; }

 private:
  std::filesystem::path folder_;
  std::uint64_t neededBytes_;
  std::uint64_t availableBytes_;
};

// A checkpoint that could not be imported into a set: "The model could not be prepared: " +
// the importer's line. The checkpoint stays beside the folder, and the folder as it was.
class ModelPreparationError : public platform::Error {
 public:
  explicit ModelPreparationError(platform::ErrorRef underlying);
  const platform::ErrorRef& underlying() const noexcept { return underlying_; }

 private:
  platform::ErrorRef underlying_;
};

// The free space the checkpoint download finds in the model store; tests set a figure in place
// of the file system's (statvfs), nothing restores it but another call with nothing.
void setFreeDiskSpaceForTesting(std::optional<std::uint64_t> bytes);

}  // namespace DownloadUtils
}  // namespace korvane

#include "engine/Conformer/SetShape.hpp"

namespace korvane {
namespace DownloadUtils {

// The shape every repository's checkpoint must have, in place of its version's (v2's, v3's):
// tests import small checkpoints through the whole path. Nothing restores the versions'
// shapes but another call with nothing.
void setImportShapeForTesting(std::optional<conformer::SetShape> shape);

// The engine log of the hub client and of the compiled-model loader (category "DownloadUtils").
const AppLogger& logger();

// The session every hub request goes through, made on first use from
// ModelRegistry::configuredSession() (so the proxy variables are read once per process).
platform::HttpSession& sharedSession();

class RepositoryFolderLock;

// What a repository's listing showed it to hold.
enum class RepositoryContent {
  modelSet,    // the required model folders: a set in the runtime's format
  checkpoint,  // no set, but the version's checkpoint (Repo::checkpointName(), else the one
               // ".nemo" file at the top)
};

// modelsRoot/".<folder name>.nemo": the checkpoint downloaded for the repository folder, kept
// until its set has loaded once (so that a stop or a failed import or load costs no second
// download), and its partial download, modelsRoot/".<folder name>.nemo.part". Both are
// hidden, so that nothing counts them as sets.
std::filesystem::path checkpointFile(const std::filesystem::path& repositoryFolder);
std::filesystem::path partialCheckpointFile(const std::filesystem::path& repositoryFolder);

// Makes the repository's required set present in modelsRoot/repo.folderName(), as the
// listing of the repository decides (RepositoryContent). A set: lists the repository folder by
// folder, keeps the files the engine needs, skips those already on disk, and reports fractions
// from 0.0 to setDownloadEnd. A checkpoint: checks that the store's file system has room for
// the rest of the checkpoint and the set it becomes (DiskSpaceError), downloads it into
// checkpointFile() (resuming what partialCheckpointFile() holds, which a failure or a stop
// leaves for the next download; checked by the listed size and by the listed SHA-256 where the
// hub gives one, a mismatch deleting the partial file),
// reporting 0.0 to checkpointDownloadEnd, then imports it into the folder under the lock held,
// reporting `importing` from checkpointDownloadEnd to importEnd; a failed import is logged and
// thrown as ModelPreparationError. A repository with neither is nothingToDownload.
// On success every name of the required set exists in the repository folder. Waits for the
// folder's RepositoryFolderLock and
// holds it throughout, so that no load, deletion or other download of the folder (in this
// process or another) runs meanwhile. Temporary files that an earlier download left
// in the folder are deleted first; finished files get the ordinary mode (0666 less the umask).
// Throws HuggingFaceDownloadError (rate limits, error statuses, bad listings, sizes that do not
// match the listing, a missing required name), DiskSpaceError, ModelPreparationError,
// ModelRegistry::Error (an address that cannot be built), the session's network errors, a JSON
// error for a listing that is not JSON, and file errors; CancellationError once a stop is
// requested on stopToken, within about a second even while the hub sends nothing (and the
// import syncs nothing more). Files completed before a failure stay; no partial file is ever
// left in place but the checkpoint's, which a later download resumes.
RepositoryContent downloadRepo(Repo repo, const std::filesystem::path& modelsRoot,
                               const std::optional<std::string>& variant,
                               ProgressHandler progressHandler, std::stop_token stopToken = {});

// The same download for a caller that already holds the lock of modelsRoot/repo.folderName()
// (the lock is not re-entrant): the loader, or a tool that tells its user the folder is busy
// before it waits.
RepositoryContent downloadRepo(const RepositoryFolderLock& held, Repo repo,
                               const std::filesystem::path& modelsRoot,
                               const std::optional<std::string>& variant,
                               ProgressHandler progressHandler, std::stop_token stopToken = {});

}  // namespace DownloadUtils
}  // namespace korvane

// ===== Compiled-model loading (engine/DownloadUtilsLoading.cpp) ============================
// Loads compiled models out of the model store, fetching the repository first when a model of
// its required set or its vocabulary is missing, and tries a second time when the first
// attempt fails. Loads of one repository folder never overlap: a lock per folder within the
// process and a lock file beside the folder across processes.

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <map>
#include <memory>
#include <vector>

namespace korvane::DownloadUtils {

// A failure of the repository folder's contents, with the path at fault: domain
// "NSCocoaErrorDomain", code fileNoSuchFile (4) or fileReadCorruptFile (259).
class ModelFileError : public platform::Error {
 public:
  static constexpr std::int64_t fileNoSuchFile = 4;
  static constexpr std::int64_t fileReadCorruptFile = 259;

  ModelFileError(std::int64_t code, std::string description, std::filesystem::path path)
      : platform::Error("NSCocoaErrorDomain", code, std::move(description)),
        path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

using LoadedModels = std::map<std::string, std::shared_ptr<platform::MLModel>>;

// What a caller asks of a load beyond the models themselves.
struct LoadRequirements {
  // The most memory the models of the call may make together (MLModel::memoryBytes); each
  // model's load is given what the ones before it left.
  std::uint64_t memoryLimit = platform::MLModel::kDefaultMemoryLimit;
  // Run at the end of each attempt, with the repository folder and the models loaded; what
  // it throws counts as the folder's contents at fault.
  std::function<void(const std::filesystem::path&, const LoadedModels&)> checkContents;
  // Loads that only prove the files usable (MLModelConfiguration::checkOnly): the models
  // make no packed copies of their weights.
  bool checkOnly = false;
  // The call loads the last models of the set: once it succeeds the set has loaded, and the
  // checkpoint it was imported from (checkpointFile()) is deleted.
  bool completesSet = false;
};

// Loads each of modelNames (compiled model folders inside modelsRoot/repo.folderName()), all
// with one configuration of these compute units, and returns them by name. Fetches the
// repository through downloadRepo when a name of its required set, or its vocabulary, is
// missing (the vocabulary stays out of the listing's required set). Progress: the download's
// spans while fetching (or setDownloadEnd at once, `downloading(0, 0)`, when nothing is
// fetched), then from where the fetch ended (e, setDownloadEnd or importEnd) e + (1 - e) * i / n
// before the i-th of n loads (`compiling(name)`), and 1.0 at the end (`compiling("")`).
// A failed first attempt is logged and run once more, except a failed import
// (ModelPreparationError), which would fail again. Before the second attempt the repository
// folder is deleted only when its contents are at fault (a model missing or not a folder, no
// "coremldata.bin", a model that does not load or needs more memory than is left of the limit,
// a failed content check); after a network, hub or disk failure the files
// fetched so far stay. A download that did not finish marks the folder (unfinishedDownloadMarker)
// until one does, so every later attempt and call fetches again what is missing, even when the
// required names are all there. Throws the second attempt's error: ModelFileError, the runtime's
// load error, or any error of downloadRepo or of the file system, unchanged; CancellationError,
// without a second attempt, once a stop is requested on stopToken.
LoadedModels loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& modelsRoot,
    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine,
    const std::optional<std::string>& variant = std::nullopt, ProgressHandler progressHandler = {},
    std::stop_token stopToken = {}, const LoadRequirements& requirements = {});

// modelsRoot/".<folder name>.incomplete": present while a download into the repository folder
// has begun and not finished (it failed, or the process ended during it). The folder's contents
// cannot be trusted then.
std::filesystem::path unfinishedDownloadMarker(const std::filesystem::path& repositoryFolder);

// Exclusive hold of one repository folder of the model store, for as long as the object lives:
// an in-process lock keyed by the folder's path, and an advisory lock (flock) on the file
// ".<folder name>.lock" beside the folder, so that another process's loads wait too. The lock
// file is made, with the models root, when it is missing; when it cannot be made only the
// in-process lock is held. Anything that changes a repository folder (a load, a deletion) holds
// this. Not re-entrant.
class RepositoryFolderLock {
 public:
  // Blocks until the folder is free.
  explicit RepositoryFolderLock(std::filesystem::path repositoryFolder);
  ~RepositoryFolderLock();
  RepositoryFolderLock(const RepositoryFolderLock&) = delete;
  RepositoryFolderLock& operator=(const RepositoryFolderLock&) = delete;

  // The lock when the folder is free now, else null.
  static std::unique_ptr<RepositoryFolderLock> tryLock(std::filesystem::path repositoryFolder);
  // modelsRoot/".<folder name>.lock".
  static std::filesystem::path lockFilePath(const std::filesystem::path& repositoryFolder);
  // Whether this is the lock of that folder (however the path is spelt).
  bool holds(const std::filesystem::path& repositoryFolder) const;

 private:
  struct Entry;
  static std::shared_ptr<Entry> entryFor(const std::filesystem::path& repositoryFolder);
  RepositoryFolderLock() = default;
  // Takes both locks, waiting for them or not; false when not waiting and either is taken.
  bool acquire(const std::filesystem::path& repositoryFolder, bool wait);

  std::shared_ptr<Entry> entry_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace korvane::DownloadUtils
