#include "app/Models/AsrModelInfo.hpp"

#include "platform/base/Error.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <system_error>

namespace dictello {

std::vector<AsrModelInfo> AsrModelInfo::allCases() {
  return {v2, v3};
}

std::optional<AsrModelInfo> AsrModelInfo::fromRawValue(std::string_view raw) {
  for (auto model : allCases()) {
    if (model.rawValue() == raw) return model;
  }
  return std::nullopt;
}

AsrModelInfo AsrModelInfo::activeModel(const platform::UserDefaults& defaults) {
  auto stored = defaults.string(activeModelKey);
  return fromRawValue(stored ? *stored : "parakeet-v2").value_or(v2);
}

void AsrModelInfo::setActiveModel(platform::UserDefaults& defaults, AsrModelInfo model) {
  defaults.setString(activeModelKey, model.rawValue());
}

std::string AsrModelInfo::rawValue() const {
  return value_ == v2 ? "parakeet-v2" : "parakeet-v3";
}

std::string AsrModelInfo::displayName() const {
  return value_ == v2 ? "Parakeet v2" : "Parakeet v3";
}

std::string AsrModelInfo::subtitle() const {
  return value_ == v2 ? "English only \u00b7 1.69% WER \u00b7 Fastest"
                      : "25 languages \u00b7 1.8% WER";
}

// What the first download fetches: NVIDIA's checkpoint, float32 weights for both versions.
std::string AsrModelInfo::sizeDescription() const {
  return "~2.5 GB";
}

korvane::AsrModelVersion AsrModelInfo::korvaneVersion() const {
  return value_ == v2 ? korvane::AsrModelVersion::v2 : korvane::AsrModelVersion::v3;
}

std::filesystem::path AsrModelInfo::modelsDirectory() {
  return korvane::AsrModels::modelStoreDirectory();
}

std::string AsrModelInfo::cacheDirectoryName() const {
  return value_ == v2 ? "parakeet-tdt-0.6b-v2-coreml" : "parakeet-tdt-0.6b-v3-coreml";
}

std::filesystem::path AsrModelInfo::modelDirectory() const {
  return modelsDirectory() / cacheDirectoryName();
}

bool AsrModelInfo::isDownloaded() const {
  try {
    // The engine's own test: a folder that a download left unfinished, or that lacks a
    // model or the vocabulary, would be fetched again on the next load.
    return korvane::AsrModels::modelsExist(modelDirectory(), korvaneVersion());
  } catch (const platform::Error&) {
    return false;  // no home folder: no store, nothing downloaded
  }
}

void AsrModelInfo::deleteCache() const {
  auto folder = modelDirectory();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
    throw platform::fileError("Could not remove", folder,
                              std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::filesystem::remove_all(folder, ec);
  if (ec) throw platform::fileError("Could not remove", folder, ec);
}

}  // namespace dictello
