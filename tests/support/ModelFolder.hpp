#pragma once
// A model choice's folder in the model store as a finished download leaves it, as far as
// the application looks: every compiled model of the set (a folder holding an empty
// "coremldata.bin") and the vocabulary, with no unfinished-download marker. Nothing in it
// loads: for tests whose engine is scripted. Header only; include it only from tests that
// link the application.

#include "app/Models/AsrModelInfo.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "tests/support/TempDir.hpp"

#include <filesystem>

namespace testsupport {

inline void placeModelFolder(dictello::AsrModelInfo model) {
  const auto repo = model.korvaneVersion().repo();
  const auto folder = model.modelDirectory();
  for (const auto& name : korvane::ModelNames::getRequiredModelNames(repo, std::nullopt)) {
    std::filesystem::create_directories(folder / name);
    writeFile(folder / name / "coremldata.bin", "");
  }
  writeFile(folder / korvane::ModelNames::ASR::vocabulary(repo), "[]");
  std::filesystem::remove(korvane::DownloadUtils::unfinishedDownloadMarker(folder));
}

}  // namespace testsupport
