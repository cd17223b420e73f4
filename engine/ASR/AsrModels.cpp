#include "engine/ASR/AsrModels.hpp"

#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <pwd.h>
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

std::string readWholeFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw platform::fileError("Could not read", path,
                              std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw platform::fileError("Could not open", path,
                              std::make_error_code(std::errc::permission_denied));
  }
  std::string contents;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    contents.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad())
    throw platform::fileError("Could not read", path, std::make_error_code(std::errc::io_error));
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

struct ModelSpec {
  std::string fileName;
  platform::MLComputeUnits computeUnits;
};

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

int AsrModelVersion::blankId() const {
  return value_ == v3 ? 8192 : 1024;
}

int AsrModelVersion::decoderLayers() const {
  return value_ == tdtCtc110m ? 1 : 2;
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
  for (const auto& name : required) {
    if (!pathExists(repoFolder / name)) return false;
  }
  return pathExists(repoFolder / ModelNames::ASR::vocabulary(version.repo())) &&
         !pathExists(DownloadUtils::unfinishedDownloadMarker(repoFolder));
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version,
                             DownloadUtils::ProgressHandler progressHandler,
                             std::stop_token stopToken) {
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

  const auto units = defaultConfiguration().computeUnits;
  std::vector<ModelSpec> specs;
  if (version.hasFusedEncoder()) {
    specs = {{ModelNames::ASR::preprocessorFile, units},
             {ModelNames::ASR::decoderFile, units},
             {ModelNames::ASR::jointFile, units}};
  } else {
    specs = {{ModelNames::ASR::preprocessorFile, platform::MLComputeUnits::cpuOnly},
             {ModelNames::ASR::encoderFile, units},
             {ModelNames::ASR::decoderFile, units},
             {ModelNames::ASR::jointFile, units}};
  }
  for (const auto& spec : specs) {
    // The models are dropped at once: loading them proves the files are usable.
    DownloadUtils::loadModels(version.repo(), {spec.fileName}, modelsRootOf(target),
                              spec.computeUnits, std::nullopt, progressHandler, stopToken);
  }
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<platform::MLModelConfiguration>& configuration,
                          AsrModelVersion version, DownloadUtils::ProgressHandler progressHandler,
                          std::stop_token stopToken) {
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
  std::shared_ptr<platform::MLModel> preprocessor;
  std::shared_ptr<platform::MLModel> encoder;
  for (const auto& spec : frontEnd) {
    auto models =
        DownloadUtils::loadModels(version.repo(), {spec.fileName}, modelsRoot, spec.computeUnits,
                                  std::nullopt, progressHandler, stopToken);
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

  auto backEnd = DownloadUtils::loadModels(
      version.repo(), {ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}, modelsRoot,
      config.computeUnits, std::nullopt, progressHandler, stopToken);
  auto decoder = backEnd.find(ModelNames::ASR::decoderFile);
  auto joint = backEnd.find(ModelNames::ASR::jointFile);
  if (decoder == backEnd.end() || joint == backEnd.end()) {
    throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  }

  AsrModels set{encoder,       preprocessor, decoder->second,
                joint->second, config,       loadVocabulary(directory, version),
                version};
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return set;
}

AsrModels AsrModels::downloadAndLoad(
    const std::optional<fs::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration, AsrModelVersion version,
    DownloadUtils::ProgressHandler progressHandler, std::stop_token stopToken) {
  const fs::path folder = download(directory, false, version, progressHandler, stopToken);
  return load(folder, configuration, version, progressHandler, stopToken);
}

Vocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const fs::path path = repoPath(directory, version) / ModelNames::ASR::vocabulary(version.repo());
  if (!pathExists(path)) {
    logger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(ModelNames::ASR::vocabulary(version.repo()), path);
  }
  try {
    const std::string text = readWholeFile(path);
    // Document order, so that ids written twice resolve the same way every time.
    const auto json = nlohmann::ordered_json::parse(text);
    if (!json.is_array() && !json.is_object()) {
      throw platform::Error("Korvane.JSON", 3,
                            "The JSON text does not start with an array or an object.");
    }
    Vocabulary vocabulary;
    if (json.is_array()) {
      std::int64_t id = 0;
      for (const auto& element : json) {
        if (!element.is_string()) {
          throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        }
        vocabulary[id++] = element.get<std::string>();
      }
    } else {
      for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
          throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        }
        if (auto id = tokenId(key)) vocabulary[*id] = value.get<std::string>();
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
