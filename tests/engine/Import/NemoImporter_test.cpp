/*
 * Tests NemoImporter::run against a small checkpoint fixture, each in a fresh temporary store. A
 * run writes the whole model set into a destination folder, and an older set there is replaced
 * entirely, never merged. A stop or a shape mismatch leaves the destination as it was. The tests
 * also check that a run picks, among several targets, the one whose shape the checkpoint has, and
 * that it clears the leftovers of an unfinished import of the same set. A run that finds the
 * folder lock held waits and says so. After each run, besideDestination checks that no staging or
 * temporary folder is left in the store.
 */
#include "engine/Import/NemoImporter.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/Import/ImportError.hpp"
#include "engine/ModelNames.hpp"

#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

namespace korvane::import {
namespace {

namespace fs = std::filesystem;

// The fixture checkpoint lies in the folder named by the PARAKEET_TINY_DIR macro, which the build
// defines.
const fs::path kFixture = fs::path(PARAKEET_TINY_DIR) / "parakeet-tiny-ref.nemo";

class NemoImporterTest : public ::testing::Test {
 protected:
  // Every test has its own TempDir, so the Models store starts empty.
  fs::path store() const { return dir_.path() / "Models"; }
  fs::path destination() const { return store() / "parakeet-tdt-0.6b-v2-coreml"; }

  // Only the checkpoint and the destination are set; targets, progress, stop and notice keep their
  // defaults, and the tests override them per case.
  ImportRequest request() const {
    ImportRequest r;
    r.checkpoint = kFixture;
    r.destination = destination();
    return r;
  }

  // An older set in the destination, with a file no import writes.
  void placeOldSet() const {
    // The encoder entry is made a folder holding an "old" data file, so a later read shows whether
    // the import rewrote it.
    fs::create_directories(destination() / ModelNames::ASR::encoderFile);
    testsupport::writeFile(destination() / ModelNames::ASR::encoderFile / "coremldata.bin", "old");
    testsupport::writeFile(destination() / "stray.txt", "kept only by a failed import");
  }

  // Names in the store besides the destination and its lock file.
  std::set<std::string> besideDestination() const {
    std::set<std::string> names;
    // Only top-level entries are listed, which is where the staging and replaced folders of an
    // import would appear.
    for (const auto& entry : fs::directory_iterator(store())) {
      const std::string name = entry.path().filename().string();
      // The destination and its lock file are allowed to stay; anything else counts as a leftover.
      if (entry.path() != destination() &&
          entry.path() != DownloadUtils::RepositoryFolderLock::lockFilePath(destination()))
        names.insert(name);
    }
    return names;
  }

  testsupport::TempDir dir_;
};

// Checks that progress never goes backwards, ends exactly at its total, and that the total equals
// result.bytesWritten.
TEST_F(NemoImporterTest, WritesTheSetAndReplacesAnOlderOneWhole) {
  placeOldSet();
  std::uint64_t last = 0, total = 0;
  bool wentBack = false;
  ImportRequest r = request();
  r.progress = [&](std::uint64_t written, std::uint64_t of) {
    // Once a report is lower than the one before it, this stays true for the rest of the run.
    wentBack = wentBack || written < last;
    last = written;
    total = of;
  };
  const ImportResult result = NemoImporter::run(r);
  EXPECT_EQ(result.destination, destination());
  // 32 and 64 are the fixture checkpoint's vocabulary and encoder width, the same values the tiny
  // shape uses in a later test.
  EXPECT_EQ(result.vocabularySize, 32u);
  EXPECT_EQ(result.shape.width, 64);
  for (const auto& model : ModelNames::ASR::requiredModels())
    EXPECT_TRUE(fs::is_regular_file(destination() / model / ModelNames::compiledModelDataFile))
        << model;
  EXPECT_TRUE(fs::is_regular_file(destination() / ModelNames::ASR::vocabularyFile));
  // Only the old set had stray.txt, so its absence shows the folder was swapped whole rather than
  // written into.
  EXPECT_FALSE(fs::exists(destination() / "stray.txt")) << "the old set was merged, not replaced";
  EXPECT_NE(testsupport::readFile(destination() / ModelNames::ASR::encoderFile / "coremldata.bin"),
            "old");
  EXPECT_FALSE(wentBack);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(last, total);
  EXPECT_EQ(result.bytesWritten, total);
  // No staging or replaced folder may remain after a successful run.
  EXPECT_TRUE(besideDestination().empty());
}

TEST_F(NemoImporterTest, AStopOrAFailureLeavesTheDestinationAsItWas) {
  struct Case {
    const char* name;
    bool oldSet;
    int stopAtReport;  // the progress report at which a stop is asked; -1: never
    bool versionMismatch;
  };
  const Case cases[] = {
      {"stop at the first bytes, over an older set", true, 0, false},
      {"stop midway, over an older set", true, 3, false},
      {"stop midway, into an empty store", false, 3, false},
      {"another version's shape, over an older set", true, -1, true},
  };
  // The store is wiped and rebuilt for each case so that no case sees another's leftovers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    fs::create_directories(store());
    if (c.oldSet) placeOldSet();
    // For the empty-store case the destination does not exist, and it must still not exist
    // afterwards.
    const auto before = testsupport::folderContents(destination());
    std::stop_source stop;
    ImportRequest r = request();
    r.stop = stop.get_token();
    int reports = 0;
    r.progress = [&](std::uint64_t, std::uint64_t) {
      // The counter starts at 0, so 0 stops at the first report and 3 at the fourth; -1 never
      // matches, and no stop is asked.
      if (reports++ == c.stopAtReport) stop.request_stop();
    };
    // A single v2 target is given, whose width of 1024 the fixture's 64 cannot match, so the run
    // must refuse.
    if (c.versionMismatch) r.targets = {{"v2", conformer::SetShape::v2(), destination()}};
    if (c.versionMismatch) {
      try {
        NemoImporter::run(r);
        ADD_FAILURE() << "imported";
      } catch (const ImportError& e) {
        // The message has to name the field and both values, not just report a failure.
        EXPECT_NE(
            std::string(e.what()).find("not of the v2 shape: encoder.d_model is 64, not 1024"),
            std::string::npos)
            << e.what();
      }
    } else {
      // A stop surfaces as CancellationError, not ImportError.
      EXPECT_THROW(NemoImporter::run(r), CancellationError);
    }
    EXPECT_EQ(testsupport::folderContents(destination()), before);
    EXPECT_TRUE(besideDestination().empty());
  }
}

// The tiny target is listed second but still chosen, so the choice follows the shape and not the
// order of the list.
TEST_F(NemoImporterTest, PicksTheTargetWhoseShapeTheCheckpointHasAndNamesTheDifferences) {
  ImportRequest r = request();
  conformer::SetShape tiny;
  tiny.melBins = 128;
  tiny.width = 64;
  tiny.heads = 2;
  tiny.subsamplingChannels = 32;
  tiny.vocabulary = 32;
  tiny.predictionWidth = 32;
  tiny.jointWidth = 32;
  tiny.layers = 7;  // the depth is no part of a version
  // Each target has its own destination, and the vocabulary file is checked only in the chosen
  // one.
  r.targets = {{"v2", conformer::SetShape::v2(), store() / "v2"}, {"tiny", tiny, store() / "tiny"}};
  EXPECT_EQ(NemoImporter::run(r).target, "tiny");
  EXPECT_TRUE(fs::exists(store() / "tiny" / ModelNames::ASR::vocabularyFile));

  // When neither target matches, the error lists each target's differences under its name, e.g.
  // the vocabulary of 32 against v2's 8192.
  r.targets = {{"v2", conformer::SetShape::v2(), store() / "v2"},
               {"v3", conformer::SetShape::v3(), store() / "v3"}};
  try {
    NemoImporter::run(r);
    ADD_FAILURE() << "imported";
  } catch (const ImportError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("v2: "), std::string::npos) << text;
    EXPECT_NE(text.find("decoder.vocab_size is 32, not 8192"), std::string::npos) << text;
  }
}

TEST_F(NemoImporterTest, LeftoversOfAnImportThatDidNotFinishGo) {
  fs::create_directories(store());
  const fs::path staging = store() / ".parakeet-tdt-0.6b-v2-coreml.import-999999";
  const fs::path replaced = store() / ".parakeet-tdt-0.6b-v2-coreml.replaced-999999";
  // pid 999999 is past the kernel's largest: no process has it.
  const fs::path inflating = store() / ".import-inflating-999999";
  // This folder belongs to the v3 set, so an import into the v2 destination must leave it alone.
  const fs::path otherSet = store() / ".parakeet-tdt-0.6b-v3-coreml.import-999999";
  for (const auto& folder : {staging, replaced, inflating, otherSet}) {
    fs::create_directories(folder);
    testsupport::writeFile(folder / "half", "x");
  }
  // A single run is expected to clear the staging, replaced and inflating folders left by the dead
  // process.
  NemoImporter::run(request());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_FALSE(fs::exists(inflating));
  EXPECT_TRUE(fs::exists(otherSet)) << "another set's import is not this one's to clear";
}

TEST_F(NemoImporterTest, WaitsForTheFoldersLockAndSaysSo) {
  fs::create_directories(store());
  // The lock is held on the test thread in a unique_ptr so it can be released partway through the
  // test.
  auto held = std::make_unique<DownloadUtils::RepositoryFolderLock>(destination());
  std::mutex mutex;
  std::condition_variable said;
  std::vector<std::string> notices;
  std::stop_source stop;
  ImportRequest r = request();
  r.stop = stop.get_token();
  // notice is called from the importer's thread, so the mutex guards the vector and the condition
  // variable wakes the waiting test.
  r.notice = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    notices.push_back(line);
    said.notify_all();
  };
  // The run goes to another thread because it blocks until the lock is free.
  auto running = std::async(std::launch::async, [&] { return NemoImporter::run(r); });
  {
    std::unique_lock lock(mutex);
    said.wait(lock, [&] {
      return std::any_of(notices.begin(), notices.end(), [](const std::string& n) {
        // rfind with position 0 matches only at the start, which makes it a prefix test.
        return n.rfind("Waiting for the model folder", 0) == 0;
      });
    });
  }
  // Releasing the lock lets the waiting run finish; get() returns its result or rethrows its
  // error.
  held.reset();
  EXPECT_EQ(running.get().destination, destination());
}

}  // namespace
}  // namespace korvane::import
