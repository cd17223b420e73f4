#pragma once
// The speech models the application offers, "Parakeet v2" and "Parakeet v3": their texts,
// the engine version each is built on, where each lives in the engine's model store, and
// which one is active (the user default "activeAsrModel"). A plain value; the operations
// on the store and the defaults are safe from any thread.

#include "engine/ASR/AsrModels.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace dictello {

class AsrModelInfo {
 public:
  enum Value { v2, v3 };

  static constexpr const char* activeModelKey = "activeAsrModel";

  constexpr AsrModelInfo(Value value) : value_(value) {}

  // v2, v3.
  static std::vector<AsrModelInfo> allCases();
  // The choice whose raw value is exactly `raw` ("parakeet-v2", "parakeet-v3"), or nothing.
  static std::optional<AsrModelInfo> fromRawValue(std::string_view raw);

  // The choice stored under "activeAsrModel"; v2 when absent or naming no choice.
  static AsrModelInfo activeModel(const platform::UserDefaults& defaults);
  // Stores the choice's raw value under "activeAsrModel".
  static void setActiveModel(platform::UserDefaults& defaults, AsrModelInfo model);

  // The engine's model store, in which each choice has its folder. Throws
  // platform::Error when no home folder can be found.
  static std::filesystem::path modelsDirectory();

  Value value() const { return value_; }
  // "parakeet-v2" or "parakeet-v3"; also the choice's identity.
  std::string rawValue() const;
  std::string id() const { return rawValue(); }
  std::string displayName() const;
  std::string subtitle() const;
  std::string sizeDescription() const;
  korvane::AsrModelVersion korvaneVersion() const;

  // The choice's folder in the model store; throws as modelsDirectory does.
  std::filesystem::path modelDirectory() const;
  // True when the choice's folder holds every model of its set, each with its data file,
  // and the vocabulary, and no download into it was left unfinished (the engine's marker):
  // then a load reads the set from disk without fetching. Never throws.
  bool isDownloaded() const;
  // Removes the choice's folder with everything in it. Throws platform::Error with the
  // file system's failure, also when there is no folder.
  void deleteCache() const;

  friend bool operator==(AsrModelInfo a, AsrModelInfo b) { return a.value_ == b.value_; }

 private:
  std::string cacheDirectoryName() const;
  Value value_;
};

}  // namespace dictello

template <>
struct std::hash<dictello::AsrModelInfo> {
  std::size_t operator()(dictello::AsrModelInfo m) const noexcept {
    return static_cast<std::size_t>(m.value());
  }
};
