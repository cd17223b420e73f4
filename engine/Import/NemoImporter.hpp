#pragma once
// Imports an NVIDIA NeMo checkpoint (".nemo") into a model set folder of the store: reads
// the archive, its configuration, its tensors and its tokenizer, checks them all, writes the
// conformer graph with the checkpoint's weights (Preprocessor, Encoder, Decoder and
// JointDecision models, the vocabulary and a NOTICE naming the model's source and licence)
// into a hidden folder beside the destination, and swaps it into place only when all of it is
// written. An existing set is replaced whole; on any error or stop the destination stays as it
// was and nothing is left behind. Once a stop is requested nothing more is synced to the disk,
// so a stop is never held up by a flush.
// The destination's RepositoryFolderLock is held throughout (taken by the import, or by its
// caller), so no load of the folder (in this process or another, the application's included)
// runs meanwhile.
// Stateless; the call blocks its (worker) thread.

#include "engine/Conformer/SetShape.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane::DownloadUtils {
class RepositoryFolderLock;
}

namespace korvane::import {

// A version a checkpoint may be imported as: its shape and its set's folder.
struct ImportTarget {
  std::string name;  // "v2"
  conformer::SetShape shape;
  std::filesystem::path destination;  // e.g. <store>/parakeet-tdt-0.6b-v2-coreml
  // What the set's NOTICE names: NVIDIA's model ("parakeet-tdt-0.6b-v2") and where the
  // checkpoint comes from (its hub page). Empty: a generic name, and a file for the source.
  std::string model;
  std::string source;
};

struct ImportRequest {
  std::filesystem::path checkpoint;  // the .nemo file
  // The versions the checkpoint may be: it goes to the one whose shape it has, and is
  // refused when it has none's. With no targets, a checkpoint of any shape goes to
  // `destination`.
  std::vector<ImportTarget> targets;
  std::filesystem::path destination;
  std::stop_token stop;
  // Bytes of the set written so far, of the total; never goes back.
  std::function<void(std::uint64_t written, std::uint64_t total)> progress;
  // Lines for the user: that the import waits for the folder's lock, and the configuration's
  // fields that took NeMo's defaults.
  std::function<void(const std::string&)> notice;
  // The destination's lock when the caller holds it already (the loader does): the import
  // then runs under it and takes none. It must be the lock of the folder the import goes to
  // (an ImportError otherwise). Not owned; must outlive the call.
  const DownloadUtils::RepositoryFolderLock* heldLock = nullptr;
};

struct ImportResult {
  std::string target;  // the target's name; empty without targets
  std::filesystem::path destination;
  conformer::SetShape shape;
  std::size_t vocabularySize = 0;
  std::uint64_t bytesWritten = 0;
  std::vector<std::string> notes;
};

class NemoImporter {
 public:
  // Throws ImportError for a checkpoint that is malformed, of another kind or another
  // version's shape, or a destination that cannot be written (with the file system's
  // reason); platform::checkpoint::CheckpointError for an archive the readers refuse;
  // CancellationError once a stop is requested, within about a second.
  static ImportResult run(const ImportRequest& request);

  // The hidden folder an import into `destination` writes into: ".<name>.import-<pid>".
  static std::filesystem::path stagingFolder(const std::filesystem::path& destination);
  // Removes what an import into `destination` that did not finish left beside it (its
  // staging folders and replaced sets). Call with the folder's lock held.
  static void removeLeftovers(const std::filesystem::path& destination);

  // The text of the NOTICE file of a set imported from `model`'s checkpoint taken from
  // `source` (either may be empty, as in ImportTarget): the model's name, NVIDIA, the licence
  // (CC-BY-4.0) with its address, the source, and that the set is a conversion of the weights.
  static std::string noticeText(const std::string& model, const std::string& source);
};

}  // namespace korvane::import
