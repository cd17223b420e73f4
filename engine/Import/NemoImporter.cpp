/*
 * Converts a checkpoint archive into a model set folder. run inflates the archive into a scratch
 * folder in the store, parses its configuration, picks the target whose shape matches, and checks
 * the tensors and the vocabulary before it takes the destination's folder lock and clears earlier
 * leftovers. It builds all four graph models first, to learn the total size for progress. It then
 * writes them, the vocabulary and the notice into a hidden staging folder, which becomes the
 * destination only at the end. StagingGuard and ScratchFolder remove their folders on any throw.
 * Hidden names are built from the destination's name and the process id, and removeLeftovers finds
 * stale folders by those names.
 */
#include "engine/Import/NemoImporter.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "engine/ASR/VocabularyWriter.hpp"
#include "engine/Conformer/ConformerGraph.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/Import/CheckpointWeights.hpp"
#include "engine/Import/ImportError.hpp"
#include "engine/Import/NemoConfig.hpp"
#include "engine/Import/NemoVocabulary.hpp"
#include "engine/Import/TensorCheck.hpp"
#include "engine/ModelNames.hpp"

#include "platform/checkpoint/NemoArchive.hpp"
#include "platform/checkpoint/StateDict.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <thread>
#include <unistd.h>

namespace korvane::import {
namespace {

namespace fs = std::filesystem;
using DownloadUtils::RepositoryFolderLock;

// Archive members run requires; a missing one is an ImportError raised before any tensor is read.
constexpr const char* kConfigMember = "model_config.yaml";
constexpr const char* kWeightsMember = "model_weights.ckpt";

// For a destination /store/set this gives ".set.", the hidden prefix that every staging and
// replaced folder of that set shares, which is how removeLeftovers recognises them.
std::string hiddenPrefix(const fs::path& destination) {
  return "." + destination.filename().string() + ".";
}

// Where the old set is moved when the exchange call fails, e.g. /store/.set.replaced-4242 for
// process 4242.
fs::path replacedFolder(const fs::path& destination) {
  return destination.parent_path() /
         (hiddenPrefix(destination) + "replaced-" + std::to_string(::getpid()));
}

// Waits for the folder's lock, telling the user once, and checking for a stop meanwhile.
std::unique_ptr<RepositoryFolderLock> lockFolder(const ImportRequest& request) {
  // A first try without any notice, so the user is told only when the lock is actually taken by
  // someone else.
  auto lock = RepositoryFolderLock::tryLock(request.destination);
  if (lock) return lock;
  if (request.notice)
    request.notice("Waiting for the model folder " + request.destination.string() +
                   ", which another process (Dictello?) is using…");
  // Polls every 100 ms, giving checkCancellation a chance to end the wait on each round.
  while (!(lock = RepositoryFolderLock::tryLock(request.destination))) {
    checkCancellation(request.stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lock;
}

// Makes the folder's entries durable, unless a stop is requested: a stopped import is
// undone, and a flush would only hold the stop up.
void syncFolder(const fs::path& folder, const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  // Opening the directory itself and fsyncing it flushes its entries (creations, renames); if it
  // cannot be opened, the sync is skipped without an error.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Turns an errno value into an ImportError carrying the platform's localized wording for the
// operation and path.
[[noreturn]] void throwFileError(const std::string& operation, const fs::path& path, int code) {
  throw ImportError(
      platform::fileError(operation, path, std::error_code(code, std::generic_category()))
          .localizedDescription());
}

// Writes a small text file, synced unless a stop is requested.
void writeTextFile(const fs::path& path, const std::string& text, const std::stop_token& stop) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throwFileError("Could not create the file", path, errno);
  std::size_t done = 0;
  int failure = 0;
  // write may take fewer bytes than asked, so the loop resumes from `done`; EINTR retries the same
  // slice, and any other error ends the loop and is thrown only after the descriptor is closed.
  while (done < text.size() && failure == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) failure = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // fsync runs only when every byte was written and no stop is pending; its failure is reported
  // like a write failure.
  if (failure == 0 && !stop.stop_requested() && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) throwFileError("Could not write", path, failure);
}

// Puts the staging folder in the destination's place: one atomic exchange when a set is
// there (the old one then sits in the staging folder's place, to be removed), a rename
// when none is.
void swapIntoPlace(const fs::path& staging, const fs::path& destination,
                   const std::stop_token& stop) {
  // ec absorbs errors from exists: a destination whose status cannot be read counts as absent, and
  // the rename then reports the real failure.
  std::error_code ec;
  if (!fs::exists(destination, ec)) {
    if (::rename(staging.c_str(), destination.c_str()) != 0)
      throwFileError("Could not move the imported set to", destination, errno);
  } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(),
                         RENAME_EXCHANGE) == 0) {
    // After the exchange the old set sits under the staging name; removing it ignores errors, and
    // anything left keeps a name removeLeftovers recognises.
    fs::remove_all(staging, ec);
  } else {
    // Fallback when the exchange call fails: two plain renames, with a short moment where the
    // destination does not exist.
    const fs::path replaced = replacedFolder(destination);
    if (::rename(destination.c_str(), replaced.c_str()) != 0)
      throwFileError("Could not move the old set aside from", destination, errno);
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
      // errno is saved before the rollback rename, which may overwrite it; the old set is put back
      // so the destination is as it was before the throw.
      const int code = errno;
      ::rename(replaced.c_str(), destination.c_str());
      throwFileError("Could not move the imported set to", destination, code);
    }
    fs::remove_all(replaced, ec);
  }
  // Syncing the parent makes the rename itself durable, unless a stop is pending.
  syncFolder(destination.parent_path(), stop);
}

// Removes the staging folder unless the import got to swap it into place.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path folder) : folder_(std::move(folder)) {}
  // Runs when run exits by an exception after the staging folder is created; errors are swallowed,
  // so the destructor never throws.
  ~StagingGuard() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  // Called right after the swap, when the staging path no longer holds the new set, so the guard
  // must not remove what is there.
  void release() { folder_.clear(); }

 private:
  fs::path folder_;
};

}  // namespace

// Same scheme as replacedFolder, e.g. /store/.set.import-4242.
fs::path NemoImporter::stagingFolder(const fs::path& destination) {
  return destination.parent_path() /
         (hiddenPrefix(destination) + "import-" + std::to_string(::getpid()));
}

// Empty model or source falls back to generic wording, so an import without targets still gets a
// complete notice.
std::string NemoImporter::noticeText(const std::string& model, const std::string& source) {
  return (model.empty() ? std::string("This Parakeet TDT model") : model) +
         " is NVIDIA's model, licensed under the Creative Commons Attribution 4.0 International\n"
         "licence (CC-BY-4.0): https://creativecommons.org/licenses/by/4.0/\n"
         "Source: " +
         (source.empty() ? std::string("an NVIDIA NeMo checkpoint (.nemo) imported from a file")
                         : source) +
         "\n"
         "The models of this folder were converted from NVIDIA's checkpoint by Korvane's\n"
         "importer: the weights are NVIDIA's, written in another form.\n";
}

void NemoImporter::removeLeftovers(const fs::path& destination) {
  const std::string prefix = hiddenPrefix(destination);
  std::error_code ec;
  // Iteration stops silently on the first error, including a parent folder that does not exist.
  for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the prefix is matched, not the pid: with the folder lock held, no other import of this
    // destination can be running, so every such folder is stale.
    bool leftover =
        name.rfind(prefix + "import-", 0) == 0 || name.rfind(prefix + "replaced-", 0) == 0;
    // Inflated archives are not tied to one set: only a process that has ended leaves one.
    const std::string inflating = ".import-inflating-";
    if (name.rfind(inflating, 0) == 0) {
      // strtol stops at the first non-digit; a name with no number gives 0 and is kept. kill with
      // signal 0 only probes, and ESRCH means no process has that pid.
      const long pid = std::strtol(name.c_str() + inflating.size(), nullptr, 10);
      leftover =
          pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (leftover) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

namespace {

// The target the checkpoint's shape is, or an error naming how it differs from each.
const ImportTarget* chooseTarget(const ImportRequest& request, const conformer::SetShape& shape) {
  std::string differences;
  // The first match wins; the differences gathered so far are used only when no target matches,
  // e.g. "v2: encoder.d_model is 512, not 1024; v3: …".
  for (const auto& target : request.targets) {
    auto difference = shapeDifference(shape, target.shape);
    if (!difference) return &target;
    if (!differences.empty()) differences += "; ";
    differences += target.name + ": " + *difference;
  }
  // With a single target the message drops the "name: " prefix the loop added, so the substring
  // starts at the name's length plus two.
  if (request.targets.size() == 1)
    throw ImportError("The checkpoint is not of the " + request.targets.front().name +
                      " shape: " + differences.substr(request.targets.front().name.size() + 2));
  throw ImportError("The checkpoint's shape is no version's (" + differences + ")");
}

// A folder beside the destination for an archive that has to be inflated, removed with it.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    // Any folder already under this name is removed first. ec is overwritten by create_directory,
    // so only the creation's error is checked.
    fs::remove_all(path_, ec);
    fs::create_directory(path_, ec);
    if (ec)
      throw ImportError(
          platform::fileError("Could not create the folder", path_, ec).localizedDescription());
  }
  // Removes the inflated archive on every exit from run, success included.
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

ImportResult NemoImporter::run(const ImportRequest& request) {
  // Only the first target's parent is used as the store folder; without targets it is the
  // destination's parent.
  fs::path storeFolder = request.targets.empty()
                             ? request.destination.parent_path()
                             : request.targets.front().destination.parent_path();
  // A bare relative destination has an empty parent, meaning the current folder.
  if (storeFolder.empty()) storeFolder = ".";
  std::error_code ec;
  fs::create_directories(storeFolder, ec);
  if (ec)
    throw ImportError(
        platform::fileError("Could not create the folder", storeFolder, ec).localizedDescription());
  checkCancellation(request.stop);

  // Named by pid, so concurrent imports into one store do not collide; removeLeftovers removes
  // such folders once their process has ended.
  ScratchFolder scratch(storeFolder / (".import-inflating-" + std::to_string(::getpid())));
  const auto archive =
      platform::checkpoint::NemoArchive::open(request.checkpoint, scratch.path(), request.stop);
  checkCancellation(request.stop);
  if (!archive.has(kConfigMember))
    throw ImportError(std::string("The checkpoint has no ") + kConfigMember);
  if (!archive.has(kWeightsMember))
    throw ImportError(std::string("The checkpoint has no ") + kWeightsMember);
  NemoConfig config = NemoConfig::parse(archive.read(kConfigMember, NemoConfig::kMaxBytes));
  // The target is chosen from the configuration's shape before the weights are read, so a
  // checkpoint of another version fails before that read.
  const ImportTarget* target =
      request.targets.empty() ? nullptr : chooseTarget(request, config.shape);
  const fs::path destination = target ? target->destination : request.destination;
  // A destination such as /store/ has an empty file name, and the hidden staging and replaced
  // names are built from it.
  if (destination.filename().empty())
    throw ImportError("The destination " + destination.string() + " names no folder");

  // All checks on the weights and the vocabulary happen before the lock is taken, so a bad
  // checkpoint never waits on the folder or touches it.
  const auto tensors = platform::checkpoint::StateDict::read(archive, kWeightsMember);
  checkTensors(config, tensors);
  const std::vector<std::string> pieces = NemoVocabulary::read(config, archive);
  for (const auto& note : config.notes)
    if (request.notice) request.notice(note);
  checkCancellation(request.stop);

  std::unique_ptr<RepositoryFolderLock> lock;
  if (request.heldLock) {
    if (!request.heldLock->holds(destination))
      throw ImportError("The folder lock held is not the one of " + destination.string());
  } else {
    // lockFolder reads the destination from the request, so a copy carries the chosen target's
    // folder.
    ImportRequest locked = request;
    locked.destination = destination;
    lock = lockFolder(locked);
  }
  // Leftovers are cleared only once the lock is held.
  removeLeftovers(destination);
  checkCancellation(request.stop);

  CheckpointWeights weights(tensors);
  // The builders hold only what the writer computes (a few megabytes); the checkpoint's
  // weights are read as each model is written. So all four are built first, for the total.
  conformer::ConformerGraph graph(config.shape, weights);
  struct Piece {
    std::function<platform::ModelBuilder()> build;
    std::string folder;
  };
  const std::vector<Piece> pieceList{
      {[&] { return graph.preprocessor(); }, ModelNames::ASR::preprocessorFile},
      {[&] { return graph.encoder(); }, ModelNames::ASR::encoderFile},
      {[&] { return graph.decoder(); }, ModelNames::ASR::decoderFile},
      {[&] { return graph.joint(); }, ModelNames::ASR::jointFile},
  };
  std::vector<platform::ModelBuilder> models;
  std::uint64_t total = 0;
  // serializedSize is known before writing, so the total is fixed up front; e.g. models of 2, 600,
  // 30 and 5 MB give a total of 637 MB.
  for (const auto& p : pieceList) {
    models.push_back(p.build());
    total += models.back().serializedSize();
  }

  const fs::path staging = stagingFolder(destination);
  fs::remove_all(staging, ec);
  // create_directory returning false (the folder already exists) also counts as a failure, besides
  // ec.
  if (!fs::create_directory(staging, ec) || ec)
    throw ImportError(
        platform::fileError("Could not create the folder", staging, ec).localizedDescription());
  StagingGuard guard(staging);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < pieceList.size(); ++i) {
    const auto& p = pieceList[i];
    platform::ModelBuilder::WriteOptions options;
    options.stop = request.stop;
    // `before` holds the bytes of the earlier models, so progress is a running total over all four
    // that never goes back; e.g. 10 MB into the decoder after 602 MB reports 612 of 637.
    const std::uint64_t before = written;
    options.progress = [&](std::uint64_t done, std::uint64_t) {
      if (request.progress) request.progress(before + done, total);
    };
    try {
      models[i].write(staging / p.folder, options);
    } catch (...) {
      rethrowStopAsCancellation(request.stop);
    }
    written += models[i].serializedSize();
    // Replaces the builder once its model is written, dropping what it held.
    models[i] = platform::ModelBuilder();
    checkCancellation(request.stop);
  }
  checkCancellation(request.stop);
  VocabularyWriter::write(staging / ModelNames::ASR::vocabularyFile, pieces);
  const std::string model = target ? target->model : std::string();
  const std::string source = target ? target->source : std::string();
  writeTextFile(staging / ModelNames::noticeFile, noticeText(model, source), request.stop);
  // Flushes the staging folder's entries before the set becomes visible under the destination's
  // name.
  syncFolder(staging, request.stop);
  // The last point where a stop leaves the destination untouched; once the swap begins, the import
  // runs to the end.
  checkCancellation(request.stop);
  swapIntoPlace(staging, destination, request.stop);
  guard.release();
  // The folder now holds a complete set, so any marker of an unfinished download there is removed;
  // a missing marker is ignored through ec.
  fs::remove(DownloadUtils::unfinishedDownloadMarker(destination), ec);
  if (request.progress) request.progress(total, total);

  // bytesWritten counts only the four models' serialized sizes, not the vocabulary or the notice.
  ImportResult result;
  result.target = target ? target->name : std::string();
  result.destination = destination;
  result.shape = config.shape;
  result.vocabularySize = pieces.size();
  result.bytesWritten = written;
  result.notes = config.notes;
  return result;
}

}  // namespace korvane::import
