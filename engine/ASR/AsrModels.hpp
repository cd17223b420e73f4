#pragma once
// The recognizer's model set: the versions the engine knows (AsrModelVersion), one loaded
// set (AsrModels: preprocessor, encoder, decoder and joint network with the vocabulary),
// its errors (AsrModelsError), and the static operations that make a set present in the
// model store and load it. downloadAndLoad is the one the application calls.
// An AsrModels value shares its models by reference and may be handed between threads.
// The static operations block their calling (worker) thread; loads of one repository
// folder are serialised by the compiled-model loader, in this process and across processes.

#include "engine/ASR/ModelDimensions.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "platform/base/Error.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

class AsrModelVersion {
 public:
  // v2: English; v3: multilingual; tdtCtc110m: a small set whose preprocessor also
  // encodes (never selected by the application).
  enum Value { v2, v3, tdtCtc110m };

  constexpr AsrModelVersion(Value value) : value_(value) {}

  Repo repo() const;
  bool hasFusedEncoder() const;
  // The sizes of the version's sets, which the recognizer works with where the models of a
  // set do not state their own (AsrModels::dimensions).
  // Values in one encoder output frame: 1024, or 512 for tdtCtc110m.
  std::int64_t encoderHiddenSize() const;
  // Values in one decoder output and one layer of its state: 640.
  std::int64_t decoderHiddenSize() const;
  // The blank token id of the version's vocabulary: 8192 for v3, else 1024.
  int blankId() const;
  // Layers of the decoder's recurrent state: 2, or 1 for tdtCtc110m.
  int decoderLayers() const;
  // All four.
  ModelDimensions dimensions() const;

  static std::vector<AsrModelVersion> allCases();

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(AsrModelVersion a, AsrModelVersion b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

class AsrModelsError : public platform::Error {
 public:
  enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  // "ASR model '" + name + "' not found at: " + path.
  static AsrModelsError modelNotFound(std::string name, std::filesystem::path path);
  // "Failed to download ASR models: " + message.
  static AsrModelsError downloadFailed(std::string message);
  // "Failed to load ASR models: " + message.
  static AsrModelsError loadingFailed(std::string message);
  // "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."
  static AsrModelsError modelCompilationFailed(std::string message);

  Case errorCase() const noexcept { return case_; }
  // The file name (modelNotFound) or the message (the other cases).
  const std::string& text() const noexcept { return text_; }
  // The file's location (modelNotFound only).
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  AsrModelsError(Case errorCase, std::string text, std::filesystem::path path,
                 std::string description);

  Case case_;
  std::string text_;
  std::filesystem::path path_;
};

// Token id to token text.
using Vocabulary = std::map<std::int64_t, std::string>;

class SetProgress;

struct AsrModels {
  std::shared_ptr<platform::MLModel> encoder;  // null for a version with a fused encoder
  std::shared_ptr<platform::MLModel> preprocessor;
  std::shared_ptr<platform::MLModel> decoder;
  std::shared_ptr<platform::MLModel> joint;
  // What the set was loaded under: the caller's, or defaultConfiguration().
  platform::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  AsrModelVersion version;

  // True when preprocessor and encoder are separate models.
  bool usesSplitFrontend() const { return !version.hasFusedEncoder(); }
  // The sizes the set's models state in their descriptions (ModelInterface::dimensions),
  // each the version's where none does. Never throws.
  ModelDimensions dimensions() const;

  // The most memory the models of one set may make together (the constants made at load
  // and one prediction's working memory of each, MLModel::memoryBytes); a real set makes
  // some 15 MB. A model that would go beyond what the ones before it left is refused before
  // it makes anything, and counts as a model that does not load.
  static constexpr std::uint64_t defaultMemoryLimit = platform::MLModel::kDefaultMemoryLimit;
  // The largest vocabulary file read; a real one holds a few thousand tokens in well under
  // a megabyte.
  static constexpr std::uint64_t vocabularyByteLimit = 16u << 20;
  // The most tokens a vocabulary may hold: far above a real one's few thousand, and within
  // what the joint's Int32 token ids can name. A file past it is refused as it is read.
  static constexpr std::size_t vocabularyTokenLimit = 1u << 16;

  // Compute units cpuAndNeuralEngine, low-precision accumulation allowed.
  static platform::MLModelConfiguration defaultConfiguration();
  // Empty output backings: predictions allocate their own outputs.
  static platform::MLPredictionOptions optimizedPredictionOptions();

  // The engine's model store: $XDG_DATA_HOME/Korvane/Models, by default
  // ~/.local/share/Korvane/Models. The application finds its model folders here too.
  // Throws platform::Error when no home folder can be found.
  static std::filesystem::path modelStoreDirectory();
  // The version's repository folder in the model store.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);

  // Whether every compiled model of the version (its folder with the data file,
  // ModelNames::compiledModelDataFile) and its vocabulary exist in the repository folder
  // derived from `directory` (its last component replaced by the version's folder name),
  // and no download into it was left unfinished. Existence only: nothing is read.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);

  // Makes the set present: loads every compiled model once through the compiled-model
  // loader, which fetches the repository when a required model is missing. Returns the
  // folder used (the default repository folder when none is given). The models loaded in
  // turn are held to memoryLimit together and checked against the recognizer, as the load
  // holds and checks them. Throws the loader's
  // errors unchanged; CancellationError once a stop is requested on stopToken.
  static std::filesystem::path download(
      const std::optional<std::filesystem::path>& directory = std::nullopt, bool force = false,
      AsrModelVersion version = AsrModelVersion::v3,
      DownloadUtils::ProgressHandler progressHandler = {}, std::stop_token stopToken = {},
      std::uint64_t memoryLimit = defaultMemoryLimit);

  // Loads the set from the repository folder derived from `directory`, its models together
  // within memoryLimit. Each model is checked against what the recognizer gives it and reads
  // from it (ModelInterface), and the vocabulary is read within the loader's last call, so a
  // model that does not fit and a vocabulary it refuses count as the folder's contents at
  // fault: the folder is fetched again once.
  // Throws the loader's errors unchanged, or AsrModelsError (loadingFailed, or modelNotFound
  // for a missing vocabulary file).
  static AsrModels load(
      const std::filesystem::path& directory,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      DownloadUtils::ProgressHandler progressHandler = {}, std::stop_token stopToken = {},
      std::uint64_t memoryLimit = defaultMemoryLimit);

  // download, then load from the folder it returned. A stop requested on stopToken ends
  // either step with CancellationError, a transfer within about a second.
  // Progress is one bar that never goes back, in the spans of DownloadUtils: the fetch (a
  // set's files by bytes to 0.5; or a checkpoint's bytes to 0.6, `downloading`, and its import
  // by bytes written to 0.9, `importing`), then every model load of both steps counted
  // evenly up to 1.0 (`compiling`), from where the fetch ended (0.5 when nothing is fetched).
  // download and load alone report the same way over their own loads.
  static AsrModels downloadAndLoad(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      DownloadUtils::ProgressHandler progressHandler = {}, std::stop_token stopToken = {},
      std::uint64_t memoryLimit = defaultMemoryLimit);

  // Reads the vocabulary file of the repository folder derived from `directory`: a JSON
  // array of texts (id = index) or an object of texts keyed by decimal ids (other keys
  // skipped; of entries with one id the last in the file counts). Only a regular file of at
  // most vocabularyByteLimit bytes is read, in one pass, nested at most 64 deep, holding at
  // most vocabularyTokenLimit tokens. Throws AsrModelsError: modelNotFound when the file is
  // missing, loadingFailed "Vocabulary file has unexpected format", "Vocabulary file holds no
  // tokens", "Vocabulary file holds more than <limit> tokens", "Vocabulary token <id> holds
  // the control character U+NNNN" (C0, DEL or C1: a set whose text could type keys or
  // commands) or "Vocabulary parsing failed" (not readable as such a file, or not JSON).
  static Vocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

 private:
  static std::filesystem::path downloadReporting(
      const std::optional<std::filesystem::path>& directory, bool force, AsrModelVersion version,
      SetProgress& progress, const std::stop_token& stopToken, std::uint64_t memoryLimit);
  static AsrModels loadReporting(const std::filesystem::path& directory,
                                 const std::optional<platform::MLModelConfiguration>& configuration,
                                 AsrModelVersion version, SetProgress& progress,
                                 const std::stop_token& stopToken, std::uint64_t memoryLimit);
};

}  // namespace korvane

template <>
struct std::hash<korvane::AsrModelVersion> {
  std::size_t operator()(korvane::AsrModelVersion version) const noexcept {
    return std::hash<int>()(static_cast<int>(version.value()));
  }
};
