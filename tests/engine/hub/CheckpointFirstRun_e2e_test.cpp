// The product's path for a version whose hub repository holds NVIDIA's checkpoint, on the hub
// double: a small checkpoint at v2's widths (one conformer layer, written by the forge in the
// real form at test time) served as nvidia/parakeet-tdt-0.6b-v2, downloaded, imported and
// loaded by AsrModels::downloadAndLoad into a store of the test's own; one dictation then
// gives the tokens of the same weights written by the forge straight into a set. A stop
// asked while the import runs leaves the store's folder as it was, and the next start
// completes it from the checkpoint it kept.

#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/DownloadUtils.hpp"
#include "tools/forge/CheckpointSet.hpp"
#include "tools/forge/SyntheticCheckpoint.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include "tests/support/ProgressLog.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/SetTranscription.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::AsrModels;
using korvane::AsrModelVersion;
using korvane::DownloadUtils::DownloadPhase;
using korvane::DownloadUtils::DownloadProgress;

const std::string kRepoId = "nvidia/parakeet-tdt-0.6b-v2";
const std::string kCheckpointName = "parakeet-tdt-0.6b-v2.nemo";
const std::string kFolder = "parakeet-tdt-0.6b-v2-coreml";

forge::SyntheticCheckpointOptions checkpointOptions() {
  forge::SyntheticCheckpointOptions options;
  options.seed = 23;
  options.layers = 1;
  return options;
}

// The names directly in a folder, sorted.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file under a folder with its bytes: for folders of a few kilobytes.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& file : forgetest::filesUnder(folder))
    contents[file] = testsupport::readFile(folder / file);
  return contents;
}

class CheckpointFirstRunTest : public testing::Test {
 protected:
  // The checkpoint in the hub's folder, the forge's direct set of its weights and that
  // set's tokens for the recording: made once for both suites, removed at the program's end.
  static void SetUpTestSuite() {
    if (suite_) return;
    suite_ = std::make_unique<testsupport::TempDir>();
    const auto shape = forge::SyntheticCheckpoint::named("v2");
    fs::create_directories(hubRoot() / kRepoId);
    forge::SyntheticCheckpoint::write(hubRoot() / kRepoId / kCheckpointName, shape,
                                      checkpointOptions());
    forge::CheckpointSet::write(directSet(), shape, checkpointOptions());
    recording_ = forgetest::seededNoise(4.0, 3);
    expected_ = forgetest::tokenIds(forgetest::transcribeWith(directSet(), recording_));
  }

  CheckpointFirstRunTest() {
    korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(
        korvane::DownloadUtils::DownloadConfig{20.0});
    // The checkpoint has v2's widths but not its 24 layers.
    auto shape = forge::SyntheticCheckpoint::named("v2");
    shape.layers = checkpointOptions().layers;
    korvane::DownloadUtils::setImportShapeForTesting(shape);
  }
  ~CheckpointFirstRunTest() override {
    korvane::DownloadUtils::setImportShapeForTesting(std::nullopt);
    korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(std::nullopt);
  }

  static fs::path hubRoot() { return suite_->path() / "hub"; }
  static fs::path directSet() { return suite_->path() / "direct" / kFolder; }
  fs::path store() const { return temp_ / "Models"; }
  fs::path setFolder() const { return store() / kFolder; }

  AsrModels downloadAndLoad(korvane::DownloadUtils::ProgressHandler handler = {},
                            std::stop_token stop = {}) {
    return AsrModels::downloadAndLoad(setFolder(), std::nullopt, AsrModelVersion::v2,
                                      std::move(handler), stop);
  }

  // How many times the checkpoint was asked for.
  std::size_t checkpointRequests() const {
    const std::string path = "/" + kRepoId + "/resolve/main/" + kCheckpointName;
    std::size_t n = 0;
    for (const auto& r : hub_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // The dictation on the loaded set gives the direct set's tokens, and the set's models and
  // vocabulary are the direct set's byte for byte.
  void expectTheDirectSet(const AsrModels& models) {
    EXPECT_EQ(forgetest::tokenIds(forgetest::transcribeWith(models, recording_)), expected_);
    for (const auto& file : forgetest::filesUnder(directSet())) {
      SCOPED_TRACE(file);
      EXPECT_TRUE(forgetest::sameBytes(directSet() / file, setFolder() / file));
    }
    // Nothing of the import is left beside the set, and the checkpoint has gone.
    for (const auto& name : entriesOf(store())) {
      EXPECT_TRUE(name == kFolder || name == "." + kFolder + ".lock") << name;
    }
  }

  inline static std::unique_ptr<testsupport::TempDir> suite_;
  inline static std::vector<float> recording_;
  inline static std::vector<std::int64_t> expected_;

  testsupport::TempDir temp_;
  hubdouble::HubDouble hub_{hubRoot()};
  testsupport::ScopedEnvironment env_{{{"REGISTRY_URL", hub_.baseURL()}}};
};

TEST_F(CheckpointFirstRunTest, DownloadsImportsAndLoadsTheCheckpointAndDictatesItsWeights) {
  ASSERT_FALSE(expected_.empty());
  testsupport::ProgressLog progress;
  const AsrModels models = downloadAndLoad(progress.handler());
  expectTheDirectSet(models);
  EXPECT_EQ(checkpointRequests(), 1u);

  // One bar that never goes back, through the download, the import and the loads.
  const auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  std::vector<DownloadPhase::Kind> phases;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted) << i;
    }
    if (phases.empty() || phases.back() != reports[i].phase.kind())
      phases.push_back(reports[i].phase.kind());
  }
  EXPECT_EQ(reports.back().fractionCompleted, 1.0);
  const std::vector<DownloadPhase::Kind> order{DownloadPhase::Kind::downloading,
                                               DownloadPhase::Kind::importing,
                                               DownloadPhase::Kind::compiling};
  std::vector<DownloadPhase::Kind> seen;
  for (auto kind : phases) {
    if (kind != DownloadPhase::Kind::listing) seen.push_back(kind);
  }
  EXPECT_EQ(seen, order);
}

// What the store's folder holds when the first start is stopped.
struct Earlier {
  const char* name;
  bool toneSet;  // a tone set without its vocabulary, which makes the start fetch the set

  friend void PrintTo(const Earlier& e, std::ostream* os) { *os << e.name; }
};

class StoppedImportTest : public CheckpointFirstRunTest,
                          public testing::WithParamInterface<Earlier> {};

TEST_P(StoppedImportTest, LeavesTheFolderAsItWasAndTheNextStartCompletesIt) {
  if (GetParam().toneSet) {
    forge::ToneSetOptions tone;
    tone.layout = forge::Layout::v2();
    ASSERT_EQ(forge::ToneSet(tone).build().write(store()), setFolder());
    fs::remove(setFolder() / "parakeet_vocab.json");
  }
  const auto before =
      fs::exists(setFolder()) ? contentsOf(setFolder()) : std::map<std::string, std::string>{};

  // Stopped halfway through the import's writing, inside the encoder's model.
  std::stop_source stop;
  std::atomic<bool> stopped = false;
  const double halfway =
      (korvane::DownloadUtils::checkpointDownloadEnd + korvane::DownloadUtils::importEnd) / 2;
  auto stopHalfwayThroughTheImport = [&](const DownloadProgress& p) {
    if (p.phase.kind() != DownloadPhase::Kind::importing || p.fractionCompleted < halfway) return;
    stopped = true;
    stop.request_stop();
  };
  EXPECT_THROW(downloadAndLoad(stopHalfwayThroughTheImport, stop.get_token()),
               korvane::CancellationError);
  EXPECT_TRUE(stopped);
  if (GetParam().toneSet) {
    EXPECT_EQ(contentsOf(setFolder()), before);
  } else {
    EXPECT_FALSE(fs::exists(setFolder()));
  }
  for (const auto& name : entriesOf(store())) {
    EXPECT_EQ(name.find(".import-"), std::string::npos) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(korvane::DownloadUtils::checkpointFile(setFolder())));
  EXPECT_EQ(checkpointRequests(), 1u);

  const AsrModels models = downloadAndLoad();
  expectTheDirectSet(models);
  // The checkpoint kept beside the folder served the second start.
  EXPECT_EQ(checkpointRequests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Earlier, StoppedImportTest,
                         testing::Values(Earlier{"NoSetYet", false},
                                         Earlier{"AToneSetWithoutItsVocabulary", true}),
                         [](const testing::TestParamInfo<Earlier>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
