#include "engine/ASR/AsrModels.hpp"

#include "engine/ASR/ModelInterface.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger* instance = new AppLogger("AsrModels");
  return *instance;
}

bool pathExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The parent of the folder the caller names, which the loader joins with the folder name.
fs::path modelsRootOf(const fs::path& directory) {
  fs::path folder = directory;
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder.parent_path();
}

// The version's repository folder for a folder the caller names: its last component is
// replaced by the version's folder name.
fs::path repoPath(const fs::path& directory, AsrModelVersion version) {
  return modelsRootOf(directory) / version.repo().folderName();
}

// The vocabulary file's bytes. Only a regular file is read (never a device, a pipe or a
// folder), and only up to the size limit, also when the file grows while it is read.
std::string readVocabularyFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw platform::fileError("Could not open", path,
                              std::error_code(errno, std::generic_category()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw platform::fileError("Could not read", path,
                              std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(status.st_mode)) {
    throw platform::Error("Korvane.ModelStore", 2, path.string() + " is not a regular file");
  }
  const auto tooLarge = [&](std::uint64_t bytes) {
    return platform::Error("Korvane.ModelStore", 3,
                           path.string() + " holds " + std::to_string(bytes) +
                               " bytes, more than a vocabulary may (" +
                               std::to_string(AsrModels::vocabularyByteLimit) + ")");
  };
  if (static_cast<std::uint64_t>(status.st_size) > AsrModels::vocabularyByteLimit) {
    throw tooLarge(static_cast<std::uint64_t>(status.st_size));
  }
  std::string contents(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      if (contents.size() > AsrModels::vocabularyByteLimit) throw tooLarge(contents.size());
      contents.resize(
          std::min<std::size_t>(contents.size() * 2, AsrModels::vocabularyByteLimit + 1));
    }
    const ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw platform::fileError("Could not read", path,
                                std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  contents.resize(filled);
  return contents;
}

std::string describeComputeUnits(platform::MLComputeUnits units) {
  switch (units) {
    case platform::MLComputeUnits::cpuOnly:
      return "cpuOnly";
    case platform::MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case platform::MLComputeUnits::all:
      return "all";
    case platform::MLComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// The loader calls of one set, in turn. Each call gets the memory that the models loaded
// before it left, and checks the models it loads against what the recognizer gives them and
// reads from them, and against the models loaded before them, so that a model of another
// interface or of other sizes counts as the folder's contents at fault, like one that does
// not load. The preprocessor comes first: a split set's encoder is checked against what it
// gives.
class SetLoader {
 public:
  // `checkOnly`: the loads only prove the files usable and make no packed copies.
  SetLoader(AsrModelVersion version, std::uint64_t memoryLimit, bool checkOnly = false)
      : version_(version), left_(memoryLimit), checkOnly_(checkOnly) {}

  DownloadUtils::LoadedModels load(const std::vector<std::string>& names,
                                   const fs::path& modelsRoot, platform::MLComputeUnits units,
                                   const DownloadUtils::ProgressHandler& progressHandler,
                                   const std::stop_token& stopToken, bool completesSet,
                                   std::function<void(const fs::path&)> checkContents = {}) {
    ModelInterface::SetDescriptions checked;
    DownloadUtils::LoadRequirements requirements{
        left_,
        [&](const fs::path& folder, const DownloadUtils::LoadedModels& models) {
          checked = checkInterfaces(models);
          if (checkContents) checkContents(folder);
        },
        checkOnly_, completesSet};
    auto models = DownloadUtils::loadModels(version_.repo(), names, modelsRoot, units, std::nullopt,
                                            progressHandler, stopToken, requirements);
    for (const auto& [name, model] : models) left_ -= std::min(left_, model->memoryBytes());
    if (!checked.empty()) loaded_ = std::move(checked);
    return models;
  }

 private:
  // Checks each model, and all of them with those loaded before; gives the descriptions of
  // all of them.
  ModelInterface::SetDescriptions checkInterfaces(const DownloadUtils::LoadedModels& models) const {
    const bool fused = version_.hasFusedEncoder();
    ModelInterface::SetDescriptions known = loaded_;
    for (const auto& [name, model] : models)
      known.insert_or_assign(name, model->modelDescription());
    const auto preprocessor = known.find(ModelNames::ASR::preprocessorFile);
    for (const auto& [name, model] : models) {
      ModelInterface::check(name, model->modelDescription(), fused,
                            preprocessor == known.end() ? nullptr : &preprocessor->second);
    }
    ModelInterface::checkSet(known, fused);
    return known;
  }

  AsrModelVersion version_;
  std::uint64_t left_;
  bool checkOnly_;
  ModelInterface::SetDescriptions loaded_;  // the models loaded so far
};

struct ModelSpec {
  std::string fileName;
  platform::MLComputeUnits computeUnits;
};

}  // namespace

// One bar over the loader calls of a download-and-load (see AsrModels.hpp): the loader's
// fetch reports pass as they are; its loads are counted over all the calls planned, from where
// the fetch left the bar to 1.0. No report goes below the one before it, and a call's
// `downloading(0, 0)` (nothing fetched) once the loads have begun is dropped.
class SetProgress {
 public:
  SetProgress(DownloadUtils::ProgressHandler handler, std::size_t plannedLoads)
      : handler_(std::move(handler)), planned_(std::max<std::size_t>(plannedLoads, 1)) {}
  SetProgress(const SetProgress&) = delete;
  SetProgress& operator=(const SetProgress&) = delete;

  // What each loader call reports to; must not outlive this.
  DownloadUtils::ProgressHandler handler() {
    if (!handler_) return {};
    return [this](const DownloadUtils::DownloadProgress& progress) { take(progress); };
  }

 private:
  using Kind = DownloadUtils::DownloadPhase::Kind;

  void take(const DownloadUtils::DownloadProgress& progress) {
    if (progress.phase.kind() != Kind::compiling) {
      if (loadFrom_ && progress.phase == DownloadUtils::DownloadPhase::downloading(0, 0)) return;
      emit(progress.fractionCompleted, progress.phase);
      return;
    }
    if (!loadFrom_) loadFrom_ = shown_.value_or(DownloadUtils::setDownloadEnd);
    // compiling(name) before a load, compiling("") at the end of a call.
    if (!progress.phase.modelName().empty()) {
      started_ = std::min(started_ + 1, planned_);
      emit(loaded(started_ - 1), progress.phase);
    } else {
      emit(loaded(started_), progress.phase);
    }
  }
  double loaded(std::size_t loads) const {
    return *loadFrom_ +
           (1.0 - *loadFrom_) * static_cast<double>(loads) / static_cast<double>(planned_);
  }
  void emit(double fraction, const DownloadUtils::DownloadPhase& phase) {
    shown_ = std::max(shown_.value_or(0.0), fraction);
    handler_({*shown_, phase});
  }

  DownloadUtils::ProgressHandler handler_;
  std::size_t planned_;
  std::size_t started_ = 0;
  std::optional<double> shown_;     // the last fraction reported
  std::optional<double> loadFrom_;  // where the loads began
};

namespace {

std::vector<ModelSpec> downloadSpecs(AsrModelVersion version) {
  const auto units = AsrModels::defaultConfiguration().computeUnits;
  if (version.hasFusedEncoder()) {
    return {{ModelNames::ASR::preprocessorFile, units},
            {ModelNames::ASR::decoderFile, units},
            {ModelNames::ASR::jointFile, units}};
  }
  return {{ModelNames::ASR::preprocessorFile, platform::MLComputeUnits::cpuOnly},
          {ModelNames::ASR::encoderFile, units},
          {ModelNames::ASR::decoderFile, units},
          {ModelNames::ASR::jointFile, units}};
}

// The models a load of the version loads.
std::size_t loadCount(AsrModelVersion version) {
  return version.hasFusedEncoder() ? 3 : 4;
}

// The home folder: HOME, else the user database.
fs::path homeDirectory() {
  if (auto home = platform::environmentValue("HOME"); home && !home->empty()) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  throw platform::Error("Korvane.ModelStore", 1,
                        "Cannot find the model store: HOME is not set and the user database "
                        "names no home folder for this user.");
}

// A decimal id with an optional sign, within 64 bits; nothing else.
std::optional<std::int64_t> tokenId(const std::string& key) {
  const char* begin = key.data();
  const char* end = key.data() + key.size();
  if (begin != end && *begin == '+') ++begin;
  if (begin == end || (*begin == '-' && begin + 1 == end)) return std::nullopt;
  std::int64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  if (key[0] == '+' && key.size() > 1 && key[1] == '-') return std::nullopt;
  return value;
}

// The first control character of a piece (C0, DEL or C1, as UTF-8), or nothing: typed into
// an application, or written to a log, such a piece would act as a key or a command.
std::optional<char32_t> controlIn(const std::string& piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    if (byte < 0x20 || byte == 0x7F) return byte;
    if (byte == 0xC2 && i + 1 < piece.size()) {
      const auto next = static_cast<unsigned char>(piece[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return next;
    }
  }
  return std::nullopt;
}

// Reads a vocabulary in one pass over the JSON text, straight into the map: an array of
// texts or an object of texts keyed by ids, later entries of one id replacing earlier ones.
// The whole text is that one value: anything after it but white space refuses it.
// The text is read to its end even after a value of the wrong kind, so that text which is
// not JSON is told apart from JSON of the wrong shape; nesting deeper than maxDepth stops it,
// and so does a token past the limit, before the map grows further.
class VocabularyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr int maxDepth = 64;

  enum class Outcome { read, notJson, notContainer, tooDeep, tooManyTokens, wrongShape };

  Outcome read(const std::string& text) {
    // The parser takes a NUL byte for the end of the text, so that whatever follows one
    // would go unread; no JSON text holds one (not even inside a string), so the file is
    // not JSON.
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
      parseError_ = "The JSON text holds a NUL byte at byte " + std::to_string(nul) + ".";
      return Outcome::notJson;
    }
    const bool finished = nlohmann::json::sax_parse(text, this);
    if (notContainer_) return Outcome::notContainer;
    if (tooDeep_) return Outcome::tooDeep;
    if (tooManyTokens_) return Outcome::tooManyTokens;
    if (!finished || !parseError_.empty()) return Outcome::notJson;
    return wrongShape_ ? Outcome::wrongShape : Outcome::read;
  }
  const std::string& parseError() const { return parseError_; }
  Vocabulary take() { return std::move(vocabulary_); }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 0) return value();
    if (depth_ == 1 && !wrongShape_) {
      if (topIsArray_) {
        vocabulary_.emplace_hint(vocabulary_.end(), nextIndex_, std::move(text));
      } else if (pendingId_) {
        vocabulary_.insert_or_assign(*pendingId_, std::move(text));
      }
      if (vocabulary_.size() > AsrModels::vocabularyTokenLimit) {
        tooManyTokens_ = true;
        return false;
      }
    }
    if (depth_ == 1 && topIsArray_) ++nextIndex_;
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (depth_ == 1) pendingId_ = tokenId(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::json::exception& error) override {
    parseError_ = error.what();
    return false;
  }

 private:
  // A value that is not a text: the wrong shape inside the container, and no vocabulary at
  // the top.
  bool value() {
    if (depth_ == 0) {
      notContainer_ = true;
      return false;
    }
    if (depth_ == 1) wrongShape_ = true;
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      topIsArray_ = array;
    } else if (depth_ == 1) {
      wrongShape_ = true;
    }
    if (++depth_ > maxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Vocabulary vocabulary_;
  int depth_ = 0;
  bool topIsArray_ = false;
  std::int64_t nextIndex_ = 0;
  std::optional<std::int64_t> pendingId_;
  bool notContainer_ = false, tooDeep_ = false, tooManyTokens_ = false, wrongShape_ = false;
  std::string parseError_;
};

}  // namespace

// ----- AsrModelVersion -------------------------------------------------------------------------

Repo AsrModelVersion::repo() const {
  switch (value_) {
    case v2:
      return Repo::parakeetV2;
    case v3:
      return Repo::parakeet;
    case tdtCtc110m:
      return Repo::parakeetTdtCtc110m;
  }
  return Repo::parakeet;
}

bool AsrModelVersion::hasFusedEncoder() const {
  return value_ == tdtCtc110m;
}

std::int64_t AsrModelVersion::encoderHiddenSize() const {
  return value_ == tdtCtc110m ? 512 : 1024;
}

std::int64_t AsrModelVersion::decoderHiddenSize() const {
  return 640;
}

int AsrModelVersion::blankId() const {
  return value_ == v3 ? 8192 : 1024;
}

int AsrModelVersion::decoderLayers() const {
  return value_ == tdtCtc110m ? 1 : 2;
}

ModelDimensions AsrModelVersion::dimensions() const {
  return {encoderHiddenSize(), decoderHiddenSize(), decoderLayers(), blankId()};
}

std::vector<AsrModelVersion> AsrModelVersion::allCases() {
  return {v2, v3, tdtCtc110m};
}

// ----- AsrModelsError --------------------------------------------------------------------------

AsrModelsError::AsrModelsError(Case errorCase, std::string text, fs::path path,
                               std::string description)
    : platform::Error("Korvane.AsrModelsError", static_cast<int>(errorCase),
                      std::move(description)),
      case_(errorCase),
      text_(std::move(text)),
      path_(std::move(path)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, fs::path path) {
  std::string description = "ASR model '" + name + "' not found at: " + path.string();
  return AsrModelsError(Case::modelNotFound, std::move(name), std::move(path),
                        std::move(description));
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
  std::string description = "Failed to download ASR models: " + message;
  return AsrModelsError(Case::downloadFailed, std::move(message), {}, std::move(description));
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
  std::string description = "Failed to load ASR models: " + message;
  return AsrModelsError(Case::loadingFailed, std::move(message), {}, std::move(description));
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
  std::string description =
      "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
  return AsrModelsError(Case::modelCompilationFailed, std::move(message), {},
                        std::move(description));
}

// ----- AsrModels -------------------------------------------------------------------------------

ModelDimensions AsrModels::dimensions() const {
  namespace names = ModelNames::ASR;
  ModelInterface::SetDescriptions descriptions;
  const std::pair<const std::string&, const std::shared_ptr<platform::MLModel>&> models[] = {
      {names::preprocessorFile, preprocessor},
      {names::encoderFile, encoder},
      {names::decoderFile, decoder},
      {names::jointFile, joint}};
  for (const auto& [file, model] : models) {
    if (model) descriptions.emplace(file, model->modelDescription());
  }
  return ModelInterface::dimensions(descriptions, version.hasFusedEncoder(), version.dimensions());
}

platform::MLModelConfiguration AsrModels::defaultConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

platform::MLPredictionOptions AsrModels::optimizedPredictionOptions() {
  return {};
}

fs::path AsrModels::modelStoreDirectory() {
  // A relative or empty XDG_DATA_HOME is to be ignored.
  fs::path dataHome;
  if (auto value = platform::environmentValue("XDG_DATA_HOME");
      value && !value->empty() && fs::path(*value).is_absolute()) {
    dataHome = *value;
  } else {
    dataHome = homeDirectory() / ".local" / "share";
  }
  return dataHome / "Korvane" / "Models";
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return modelStoreDirectory() / version.repo().folderName();
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
  const fs::path repoFolder = repoPath(directory, version);
  const auto& required = version.hasFusedEncoder() ? ModelNames::ASR::requiredModelsFused()
                                                   : ModelNames::ASR::requiredModels();
  // A model folder without its data file is no model: the loader would refuse it and fetch
  // the set again.
  for (const auto& name : required) {
    if (!pathExists(repoFolder / name / ModelNames::compiledModelDataFile)) return false;
  }
  return pathExists(repoFolder / ModelNames::ASR::vocabulary(version.repo())) &&
         !pathExists(DownloadUtils::unfinishedDownloadMarker(repoFolder));
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version,
                             DownloadUtils::ProgressHandler progressHandler,
                             std::stop_token stopToken, std::uint64_t memoryLimit) {
  SetProgress progress(std::move(progressHandler), downloadSpecs(version).size());
  return downloadReporting(directory, force, version, progress, stopToken, memoryLimit);
}

fs::path AsrModels::downloadReporting(const std::optional<fs::path>& directory, bool force,
                                      AsrModelVersion version, SetProgress& progress,
                                      const std::stop_token& stopToken, std::uint64_t memoryLimit) {
  const fs::path target = directory ? *directory : defaultCacheDirectory(version);
  logger().info("Downloading ASR models to: " + target.string());
  if (!force && modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  if (force && pathExists(target)) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) throw platform::fileError("Could not remove", target, ec);
  }

  const std::vector<ModelSpec> specs = downloadSpecs(version);
  // The models are dropped at once: loading them proves the files are usable, the set's
  // memory limit included; so they make no packed copies of their weights.
  SetLoader loader{version, memoryLimit, true};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    loader.load({specs[i].fileName}, modelsRootOf(target), specs[i].computeUnits,
                progress.handler(), stopToken, i + 1 == specs.size());
  }
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<platform::MLModelConfiguration>& configuration,
                          AsrModelVersion version, DownloadUtils::ProgressHandler progressHandler,
                          std::stop_token stopToken, std::uint64_t memoryLimit) {
  SetProgress progress(std::move(progressHandler), loadCount(version));
  return loadReporting(directory, configuration, version, progress, stopToken, memoryLimit);
}

AsrModels AsrModels::loadReporting(
    const fs::path& directory, const std::optional<platform::MLModelConfiguration>& configuration,
    AsrModelVersion version, SetProgress& progress, const std::stop_token& stopToken,
    std::uint64_t memoryLimit) {
  logger().info("Loading ASR models from: " + directory.string());
  const platform::MLModelConfiguration config =
      configuration ? *configuration : defaultConfiguration();
  const fs::path modelsRoot = modelsRootOf(directory);

  std::vector<ModelSpec> frontEnd;
  if (version.hasFusedEncoder()) {
    frontEnd = {{ModelNames::ASR::preprocessorFile, config.computeUnits}};
  } else {
    frontEnd = {{ModelNames::ASR::preprocessorFile, platform::MLComputeUnits::cpuOnly},
                {ModelNames::ASR::encoderFile, config.computeUnits}};
  }
  SetLoader loader{version, memoryLimit};
  std::shared_ptr<platform::MLModel> preprocessor;
  std::shared_ptr<platform::MLModel> encoder;
  for (const auto& spec : frontEnd) {
    auto models = loader.load({spec.fileName}, modelsRoot, spec.computeUnits, progress.handler(),
                              stopToken, false);
    auto found = models.find(spec.fileName);
    if (found == models.end()) continue;
    (spec.fileName == ModelNames::ASR::preprocessorFile ? preprocessor : encoder) = found->second;
    logger().info("Loaded " + spec.fileName +
                  " with compute units: " + describeComputeUnits(spec.computeUnits));
  }
  if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (!version.hasFusedEncoder() && !encoder) {
    throw AsrModelsError::loadingFailed(
        "Failed to load encoder model (required for split frontend)");
  }

  // The vocabulary is read with the last models, so that one refused for what it holds is
  // fetched again like a model that does not load. A missing one is reported as it is.
  Vocabulary vocabulary;
  std::optional<AsrModelsError> missingVocabulary;
  auto backEnd =
      loader.load({ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}, modelsRoot,
                  config.computeUnits, progress.handler(), stopToken, true, [&](const fs::path&) {
                    missingVocabulary.reset();
                    try {
                      vocabulary = loadVocabulary(directory, version);
                    } catch (const AsrModelsError& e) {
                      if (e.errorCase() != AsrModelsError::Case::modelNotFound) throw;
                      missingVocabulary = e;
                    }
                  });
  auto decoder = backEnd.find(ModelNames::ASR::decoderFile);
  auto joint = backEnd.find(ModelNames::ASR::jointFile);
  if (decoder == backEnd.end() || joint == backEnd.end()) {
    throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  }
  if (missingVocabulary) throw *missingVocabulary;

  AsrModels set{encoder, preprocessor,          decoder->second, joint->second,
                config,  std::move(vocabulary), version};
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return set;
}

AsrModels AsrModels::downloadAndLoad(
    const std::optional<fs::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration, AsrModelVersion version,
    DownloadUtils::ProgressHandler progressHandler, std::stop_token stopToken,
    std::uint64_t memoryLimit) {
  // One bar over both: the check-only loads of the download (when it has any to make), then
  // those of the load.
  const fs::path target = directory ? *directory : defaultCacheDirectory(version);
  const std::size_t downloadLoads =
      modelsExist(target, version) ? 0 : downloadSpecs(version).size();
  SetProgress progress(std::move(progressHandler), downloadLoads + loadCount(version));
  const fs::path folder =
      downloadReporting(directory, false, version, progress, stopToken, memoryLimit);
  return loadReporting(folder, configuration, version, progress, stopToken, memoryLimit);
}

Vocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const fs::path path = repoPath(directory, version) / ModelNames::ASR::vocabulary(version.repo());
  if (!pathExists(path)) {
    logger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(ModelNames::ASR::vocabulary(version.repo()), path);
  }
  try {
    VocabularyReader reader;
    switch (reader.read(readVocabularyFile(path))) {
      case VocabularyReader::Outcome::notJson:
        throw platform::Error("Korvane.JSON", 3, reader.parseError());
      case VocabularyReader::Outcome::notContainer:
        throw platform::Error("Korvane.JSON", 3,
                              "The JSON text does not start with an array or an object.");
      case VocabularyReader::Outcome::tooDeep:
        throw platform::Error("Korvane.JSON", 3,
                              "The JSON text nests deeper than " +
                                  std::to_string(VocabularyReader::maxDepth) + " levels.");
      case VocabularyReader::Outcome::wrongShape:
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      case VocabularyReader::Outcome::tooManyTokens:
        throw AsrModelsError::loadingFailed("Vocabulary file holds more than " +
                                            std::to_string(AsrModels::vocabularyTokenLimit) +
                                            " tokens");
      case VocabularyReader::Outcome::read:
        break;
    }
    Vocabulary vocabulary = reader.take();
    // A set without tokens could only ever give empty text.
    if (vocabulary.empty()) throw AsrModelsError::loadingFailed("Vocabulary file holds no tokens");
    for (const auto& [id, piece] : vocabulary) {
      if (const auto control = controlIn(piece)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*control));
        throw AsrModelsError::loadingFailed("Vocabulary token " + std::to_string(id) +
                                            " holds the control character " + code);
      }
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  path.string());
    return vocabulary;
  } catch (const AsrModelsError&) {
    throw;
  } catch (...) {
    logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " +
                   platform::describeCurrentException());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

}  // namespace korvane
