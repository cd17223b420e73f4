/*
 * Tests settings models kept in the user defaults. The active speech model and the menu bar icon
 * style fall back to a default for any stored string they do not match exactly. The hotkey reads
 * 61 when it is unset or zero, and the app version falls back to 1.0.0. The file also checks each
 * model's folder in the engine's store under XDG_DATA_HOME, and which folder layouts count as
 * downloaded.
 */
#include "app/Extensions/Bundle.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Models/MenuBarIconStyle.hpp"
#include "app/Models/StoredSettings.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "engine/DownloadUtils.hpp"
#include "tests/support/ModelFolder.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace dictello {
namespace {

TEST(AsrModelInfo, ActiveModelFallsBackToV2) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    AsrModelInfo expected;
  } cases[] = {
      {"absent", std::nullopt, AsrModelInfo::v2},
      {"v3", "parakeet-v3", AsrModelInfo::v3},
      {"v2", "parakeet-v2", AsrModelInfo::v2},
      {"other letter case", "Parakeet-v3", AsrModelInfo::v2},
      {"a version not offered", "parakeet-v4", AsrModelInfo::v2},
      {"empty", "", AsrModelInfo::v2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::InMemoryUserDefaults defaults;
    if (c.stored) defaults.setString("activeAsrModel", *c.stored);
    // Matching is exact and case-sensitive: Parakeet-v3, parakeet-v4 and an empty string all read
    // as v2, the same as no value.
    EXPECT_EQ(AsrModelInfo::activeModel(defaults), c.expected);
  }

  platform::InMemoryUserDefaults defaults;
  AsrModelInfo::setActiveModel(defaults, AsrModelInfo::v3);
  // setActiveModel stores the same identifier that activeModel matches, so the pair round-trips.
  EXPECT_EQ(defaults.string("activeAsrModel"), "parakeet-v3");
  EXPECT_EQ(AsrModelInfo::activeModel(defaults), AsrModelInfo::v3);
}

TEST(AsrModelInfo, TextsOfTheChoices) {
  AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  // allCases lists v2 before v3, the order that the loops below iterate in.
  EXPECT_EQ(AsrModelInfo::allCases(), (std::vector<AsrModelInfo>{v2, v3}));
  EXPECT_EQ(v2.displayName(), "Parakeet v2");
  EXPECT_EQ(v3.displayName(), "Parakeet v3");
  EXPECT_EQ(v2.subtitle(), "English only \u00b7 1.69% WER \u00b7 Fastest");
  EXPECT_EQ(v3.subtitle(), "25 languages \u00b7 1.8% WER");
  EXPECT_EQ(v2.sizeDescription(), "~2.5 GB");
  EXPECT_EQ(v3.sizeDescription(), "~2.5 GB");
  EXPECT_EQ(v2.korvaneVersion(), korvane::AsrModelVersion::v2);
  EXPECT_EQ(v3.korvaneVersion(), korvane::AsrModelVersion::v3);
}

TEST(AsrModelInfo, FoldersInTheEnginesModelStore) {
  testsupport::TempDir data;
  // HOME points to a path that does not exist, so the store resolves through XDG_DATA_HOME, inside
  // the temporary folder.
  testsupport::ScopedEnvironment environment(
      {{"HOME", "/nonexistent"}, {"XDG_DATA_HOME", data.path().string()}});
  AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  auto store = data.path() / "Korvane" / "Models";
  EXPECT_EQ(AsrModelInfo::modelsDirectory(), store);
  EXPECT_EQ(v2.modelDirectory(), store / "parakeet-tdt-0.6b-v2-coreml");
  EXPECT_EQ(v3.modelDirectory(), store / "parakeet-tdt-0.6b-v3-coreml");

  EXPECT_FALSE(v2.isDownloaded());
  // Deleting a cache that is not there throws platform::Error rather than doing nothing.
  EXPECT_THROW(v2.deleteCache(), platform::Error);

  testsupport::placeModelFolder(v2);
  testsupport::placeModelFolder(v3);
  EXPECT_TRUE(v2.isDownloaded());
  v2.deleteCache();
  EXPECT_FALSE(v2.isDownloaded());
  EXPECT_FALSE(std::filesystem::exists(v2.modelDirectory()));
  // Removing v2's folder leaves v3's in place, so each model's cache is separate.
  EXPECT_TRUE(v3.isDownloaded());
}

// Downloaded means a load would read the set from disk without fetching anything.
TEST(AsrModelInfo, OnlyAFinishedCompleteFolderCountsAsDownloaded) {
  namespace fs = std::filesystem;
  using Layout = std::function<void(const fs::path& folder)>;
  struct Case {
    const char* name;
    Layout change;  // applied to a complete folder
    bool downloaded;
  } cases[] = {
      {"complete", [](const fs::path&) {}, true},
      {"a download into it did not finish",
       [](const fs::path& folder) {
         // An unfinished-download marker makes the folder count as not downloaded even though
         // every model file is in place.
         testsupport::writeFile(korvane::DownloadUtils::unfinishedDownloadMarker(folder), "");
       },
       false},
      {"no vocabulary", [](const fs::path& folder) { fs::remove(folder / "parakeet_vocab.json"); },
       false},
      {"no encoder", [](const fs::path& folder) { fs::remove_all(folder / "Encoder.mlmodelc"); },
       false},
      {"no joint",
       [](const fs::path& folder) { fs::remove_all(folder / "JointDecision.mlmodelc"); }, false},
      {"an encoder folder without its data file",
       [](const fs::path& folder) { fs::remove(folder / "Encoder.mlmodelc" / "coremldata.bin"); },
       false},
      {"an empty folder",
       [](const fs::path& folder) {
         // Leaves the folder itself with nothing in it, so an existing directory alone is not
         // enough.
         fs::remove_all(folder);
         fs::create_directories(folder);
       },
       false},
      {"a plain file",
       [](const fs::path& folder) {
         fs::remove_all(folder);
         // A plain file at the folder's path fails as well, so the check needs a directory.
         testsupport::writeFile(folder, "not a folder");
       },
       false},
  };
  for (const auto& c : cases) {
    for (AsrModelInfo model : AsrModelInfo::allCases()) {
      SCOPED_TRACE(std::string(c.name) + ", " + model.displayName());
      testsupport::TempDir data;
      // Each row and model gets a fresh temporary store, so no row's change reaches the next.
      testsupport::ScopedEnvironment environment(
          {{"HOME", "/nonexistent"}, {"XDG_DATA_HOME", data.path().string()}});
      testsupport::placeModelFolder(model);
      c.change(model.modelDirectory());
      EXPECT_EQ(model.isDownloaded(), c.downloaded);
      for (AsrModelInfo other : AsrModelInfo::allCases()) {
        if (other != model) {
          // Only the placed model's folder exists, so every other model must read as not
          // downloaded, whatever the change did.
          EXPECT_FALSE(other.isDownloaded());
        }
      }
    }
  }
}

TEST(MenuBarIconStyle, StoredStyleFallsBackToSignatureLine) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    MenuBarIconStyle expected;
  } cases[] = {
      {"absent", std::nullopt, MenuBarIconStyle::signatureLine},
      {"unknown", "bogus", MenuBarIconStyle::signatureLine},
      {"single wave", "singleWave", MenuBarIconStyle::singleWave},
      {"minimal peaks", "minimalPeaks", MenuBarIconStyle::minimalPeaks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::InMemoryUserDefaults defaults;
    if (c.stored) defaults.setString("menuBarIconStyle", *c.stored);
    // Any stored string other than a known style name reads as signatureLine.
    EXPECT_EQ(MenuBarIconStyles::stored(defaults), c.expected);
  }
  EXPECT_EQ(displayName(MenuBarIconStyle::minimalPeaks), "Minimal Peaks");
}

TEST(StoredSettings, NothingStoredOrZeroReadsAsRightOption) {
  platform::InMemoryUserDefaults defaults;
  EXPECT_EQ(StoredSettings::hotkeyKeyCode(defaults), 61);
  defaults.setInteger("hotkeyKeyCode", 0);
  // Zero counts as unset. Any other stored code, such as 56, is returned as it is.
  EXPECT_EQ(StoredSettings::hotkeyKeyCode(defaults), 61);
  defaults.setInteger("hotkeyKeyCode", 56);
  EXPECT_EQ(StoredSettings::hotkeyKeyCode(defaults), 56);
}

TEST(Bundle, VersionFallsBackTo100) {
  EXPECT_EQ(Bundle::appVersion(std::nullopt), "1.0.0");
  EXPECT_EQ(Bundle::appVersion(std::optional<std::string>("2.3.4")), "2.3.4");
  // With no argument, the version comes from the BUILD_PROJECT_VERSION macro.
  EXPECT_EQ(Bundle::appVersion(), BUILD_PROJECT_VERSION);
}

}  // namespace
}  // namespace dictello
