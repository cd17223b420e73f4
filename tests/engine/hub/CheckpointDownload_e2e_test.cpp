// A repository that holds NVIDIA's checkpoint rather than a set: the listing decides, the
// checkpoint is downloaded beside the store folder after a free-space check and imported into
// the folder; a failed import costs no second download.

#include "engine/ASR/CancellationError.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/Import/NemoImporter.hpp"
#include "engine/ModelNames.hpp"
#include "platform/base/Sha256.hpp"
#include "tests/engine/hub/HubFixture.hpp"
#include "tools/forge/SyntheticCheckpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace hubtest {
namespace {

using korvane::DownloadUtils::checkpointFile;
using korvane::DownloadUtils::DiskSpaceError;
using korvane::DownloadUtils::ModelPreparationError;
using korvane::DownloadUtils::RepositoryContent;
namespace ModelNames = korvane::ModelNames;

// The version's checkpoint name as listed; the test hub serves it from hubRoot().
const std::string kCheckpoint = "parakeet-tdt-0.6b-v3.nemo";

class CheckpointDownloadTest : public HubFixture {
 protected:
  // Each test starts from a hub holding only this checkpoint and a README; the import shape is set
  // to the tiny synthetic one so that the synthetic checkpoint is accepted.
  CheckpointDownloadTest() {
    fs::remove_all(hubRoot());
    writeCheckpoint(kCheckpoint);
    testsupport::writeFile(hubRoot() / "README.md", "# Parakeet\n");
    korvane::DownloadUtils::setImportShapeForTesting(forge::SyntheticCheckpoint::tiny());
  }
  // Both testing overrides are cleared so they cannot carry into later tests.
  ~CheckpointDownloadTest() override {
    korvane::DownloadUtils::setImportShapeForTesting(std::nullopt);
    korvane::DownloadUtils::setFreeDiskSpaceForTesting(std::nullopt);
  }

  void writeCheckpoint(const std::string& name) {
    fs::create_directories(hubRoot());
    forge::SyntheticCheckpoint::write(hubRoot() / name, forge::SyntheticCheckpoint::tiny());
  }
  // Downloads Repo::parakeet into store(), passing the progress handler and stop token through to
  // downloadRepo.
  RepositoryContent fetch(korvane::DownloadUtils::ProgressHandler handler = {},
                          std::stop_token stop = {}) {
    return korvane::DownloadUtils::downloadRepo(korvane::Repo::parakeet, store(), std::nullopt,
                                                std::move(handler), std::move(stop));
  }
  // Where a downloaded checkpoint stays, in the store beside the repository folder; the stop test
  // finds it directly in store().
  fs::path kept() const { return checkpointFile(repoFolder()); }
  // A complete set means every required model's compiled data file plus the vocabulary file.
  bool holdsASet() const {
    for (const auto& name : ModelNames::ASR::requiredModels()) {
      if (!fs::exists(repoFolder() / name / ModelNames::compiledModelDataFile)) return false;
    }
    return fs::exists(repoFolder() / ModelNames::ASR::vocabularyFile);
  }
};

// What the listing holds decides what is fetched: a set's folders win over a checkpoint, the
// version's checkpoint over another, and a single checkpoint of any name will do.
TEST_F(CheckpointDownloadTest, TheListingDecidesBetweenASetAndACheckpoint) {
  struct Case {
    const char* name;
    std::function<void()> layout;
    RepositoryContent content;
    std::vector<std::string> fetched;
  };
  const Case cases[] = {
      {"the version's checkpoint", [] {}, RepositoryContent::checkpoint, {kCheckpoint}},
      {"the version's among others",
       [&] { writeCheckpoint("parakeet-tdt-0.6b-v3-older.nemo"); },
       RepositoryContent::checkpoint,
       {kCheckpoint}},
      {"one checkpoint of another name",
       [&] { fs::rename(hubRoot() / kCheckpoint, hubRoot() / "model.nemo"); },
       RepositoryContent::checkpoint,
       {"model.nemo"}},
      {"a set beside a checkpoint",
       [&] {
         // Writing every set file makes the listing hold a set, which wins: only the set's files
         // are fetched and the checkpoint is left alone.
         for (const auto& [path, size] : kRepoFiles) {
           fs::create_directories((hubRoot() / path).parent_path());
           testsupport::writeFile(hubRoot() / path, contentOf(path, size));
         }
       },
       RepositoryContent::modelSet,
       {"Decoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
        "JointDecision.mlmodelc/coremldata.bin", "Preprocessor.mlmodelc/coremldata.bin",
        "Preprocessor.mlmodelc/weights/a%20b%23c%25.bin", "parakeet_vocab.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both the hub and the store gives each case a fresh listing and a fresh download.
    fs::remove_all(temp_ / "hub");
    fs::remove_all(store());
    writeCheckpoint(kCheckpoint);
    c.layout();
    // Clearing the hub's record here leaves fileRequests() with only this case's fetches.
    hub_.clearRequests();
    EXPECT_EQ(fetch(), c.content);
    EXPECT_EQ(fileRequests(), c.fetched);
    if (c.content == RepositoryContent::checkpoint) {
      EXPECT_TRUE(holdsASet());
      // An imported checkpoint also leaves a notice file in the folder with the model's
      // attribution and licence.
      EXPECT_THAT(
          testsupport::readFile(repoFolder() / ModelNames::noticeFile),
          testing::AllOf(testing::HasSubstr("parakeet-tdt-0.6b-v3 is NVIDIA's model"),
                         testing::HasSubstr("CC-BY-4.0"),
                         testing::HasSubstr("https://creativecommons.org/licenses/by/4.0/"),
                         testing::HasSubstr("https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3")));
      EXPECT_TRUE(fs::is_regular_file(kept())) << "kept until the set has loaded";
    }
  }
}

TEST_F(CheckpointDownloadTest, TooLittleDiskSpaceFailsBeforeAnyByteNamingWhatIsNeededAndWhere) {
  const auto size = fs::file_size(hubRoot() / kCheckpoint);
  // The needed space is twice the checkpoint's size, for the checkpoint and the set, so free space
  // of one size falls short: a 10 MB checkpoint needs 20 MB.
  korvane::DownloadUtils::setFreeDiskSpaceForTesting(size);
  try {
    fetch();
    FAIL() << "the download succeeded";
  } catch (const DiskSpaceError& e) {
    EXPECT_EQ(e.folder(), store());
    EXPECT_EQ(e.neededBytes(), 2 * size) << "the checkpoint and the set it becomes";
    EXPECT_EQ(e.availableBytes(), size);
    EXPECT_THAT(
        e.localizedDescription(),
        testing::MatchesRegex("Not enough disk space in " + store().string() +
                              ": the model needs [0-9.]+ [kMG]B, [0-9.]+ [kMG]B is free\\."));
  }
  // The check runs before any file request and before the repository folder is created.
  EXPECT_TRUE(fileRequests().empty());
  EXPECT_FALSE(fs::exists(repoFolder()));

  // Free space equal to the need is enough, and the download goes through.
  korvane::DownloadUtils::setFreeDiskSpaceForTesting(2 * size);
  EXPECT_EQ(fetch(), RepositoryContent::checkpoint);
}

// A checkpoint the importer refuses fails with its line, and leaves the folder as it was and
// the checkpoint where it is: the next attempt downloads nothing again.
TEST_F(CheckpointDownloadTest, AFailedImportKeepsTheCheckpointAndTheFolderAsTheyWere) {
  testsupport::LogCapture capture;
  // The v3 shape does not fit the tiny synthetic checkpoint, so the importer refuses it on each
  // attempt.
  korvane::DownloadUtils::setImportShapeForTesting(korvane::conformer::SetShape::v3());
  fs::create_directories(repoFolder());
  // A file already in the folder must survive each failed import untouched.
  testsupport::writeFile(repoFolder() / "earlier.txt", "left as it was");
  // The second attempt reuses the kept checkpoint, so the file requests stay at one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      fetch();
      FAIL() << "the import succeeded";
    } catch (const ModelPreparationError& e) {
      EXPECT_THAT(e.localizedDescription(),
                  testing::StartsWith("The model could not be prepared: The checkpoint is not of "
                                      "the parakeet-tdt-0.6b-v3 shape: "));
      // The importer's own error is attached as the underlying one.
      ASSERT_TRUE(e.underlying());
    }
    EXPECT_EQ(filesUnder(repoFolder()), std::vector<std::string>{"earlier.txt"});
    EXPECT_TRUE(fs::is_regular_file(kept()));
  }
  EXPECT_EQ(fileRequests(), std::vector<std::string>{kCheckpoint}) << "downloaded once";
  // The failure is also logged under the DownloadUtils category.
  EXPECT_THAT(capture.messages("DownloadUtils"),
              testing::Contains(testing::StartsWith("The checkpoint could not be imported: ")));
}

// A transfer that breaks keeps its bytes; the next download asks for the rest only.
TEST_F(CheckpointDownloadTest, ABrokenDownloadResumesFromTheBytesItHas) {
  const auto size = static_cast<std::int64_t>(fs::file_size(hubRoot() / kCheckpoint));
  // The hub cuts the transfer after half the bytes; a 1000-byte checkpoint would stop at 500.
  hub_.breakFileAfter(key(kCheckpoint), size / 2);
  EXPECT_ANY_THROW(fetch());
  // The broken transfer's bytes stay in the partial file; nothing appears at kept() until the file
  // is whole.
  const fs::path partial = korvane::DownloadUtils::partialCheckpointFile(repoFolder());
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial)), size / 2);
  EXPECT_FALSE(fs::exists(kept()));

  // reset lifts the break, and clearRequests leaves only the resumed download's requests.
  hub_.reset();
  hub_.clearRequests();
  ProgressLog progress;
  EXPECT_EQ(fetch(progress.handler()), RepositoryContent::checkpoint);
  EXPECT_TRUE(holdsASet());
  EXPECT_FALSE(fs::exists(partial));
  const auto reports = progress.reports();
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    return a.fractionCompleted < b.fractionCompleted;
  })) << "the resumed bytes and the check never move the bar back";
  std::vector<std::optional<std::string>> ranges;
  // Only file-content requests, with /resolve/main/ in the path, are collected; the single one
  // must ask from size/2 to the end, for example "bytes=500-".
  for (const auto& request : hub_.requests()) {
    if (request.path.find("/resolve/main/") != std::string::npos)
      ranges.push_back(request.header("Range"));
  }
  EXPECT_EQ(ranges,
            (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(size / 2) + "-"}));
}

// The listing's SHA-256 checks the whole file: a mismatch deletes what came and says so, the
// right digest lets it through.
TEST_F(CheckpointDownloadTest, TheListedDigestChecksTheDownload) {
  const std::string wrong(64, '0');
  // The listing now gives a digest this file cannot have, so the whole file arrives and only the
  // check after it fails.
  hub_.setListedOid(key(kCheckpoint), wrong);
  try {
    fetch();
    FAIL() << "the download succeeded";
  } catch (const HuggingFaceDownloadError& e) {
    EXPECT_EQ(e.errorCase(), HuggingFaceDownloadError::Case::downloadFailed);
    EXPECT_THAT(e.localizedDescription(),
                testing::AllOf(testing::StartsWith("Failed to download " + kCheckpoint +
                                                   ": The file's SHA-256 is "),
                               testing::EndsWith(" where the listing gave " + wrong + ".")));
  }
  // After the mismatch, no partial file, no kept checkpoint and no repository folder remain.
  EXPECT_FALSE(fs::exists(korvane::DownloadUtils::partialCheckpointFile(repoFolder())));
  EXPECT_FALSE(fs::exists(kept()));
  EXPECT_FALSE(fs::exists(repoFolder()));

  // With the file's real digest listed, the same download passes the check and imports.
  hub_.setListedOid(key(kCheckpoint), platform::sha256Hex(hubRoot() / kCheckpoint));
  EXPECT_EQ(fetch(), RepositoryContent::checkpoint);
  EXPECT_TRUE(holdsASet());
}

// A stop during the import leaves the folder as it was and keeps the checkpoint; the next
// download imports it without fetching it again.
TEST_F(CheckpointDownloadTest, AStopDuringTheImportLeavesTheFolderAsItWas) {
  std::stop_source stop;
  ProgressLog progress;
  // The stop is requested on the first importing report past checkpointDownloadEnd, so the
  // download is done and the import has begun.
  EXPECT_THROW(fetch(
                   [&](const DownloadProgress& report) {
                     progress.handler()(report);
                     if (report.phase == DownloadPhase::importing() &&
                         report.fractionCompleted > korvane::DownloadUtils::checkpointDownloadEnd)
                       stop.request_stop();
                   },
                   stop.get_token()),
               korvane::CancellationError);
  // The cancelled import leaves no repository folder, while the checkpoint stays kept.
  EXPECT_FALSE(fs::exists(repoFolder()));
  EXPECT_TRUE(fs::is_regular_file(kept()));
  // Only the kept checkpoint and the folder's lock file may remain in the store.
  for (const auto& entry : fs::directory_iterator(store())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(
        name == kept().filename() ||
        name == korvane::DownloadUtils::RepositoryFolderLock::lockFilePath(repoFolder()).filename())
        << name << " left behind";
  }

  hub_.clearRequests();
  EXPECT_EQ(fetch(), RepositoryContent::checkpoint);
  EXPECT_TRUE(holdsASet());
  // The kept checkpoint is imported again with no file request.
  EXPECT_TRUE(fileRequests().empty());
}

// Listing, the download by bytes up to 0.57 and the check of its listed digest by bytes hashed
// up to 0.6, the import by bytes written up to 0.9: never back.
TEST_F(CheckpointDownloadTest, ProgressRisesThroughDownloadAndImport) {
  // Listing the real digest makes the check run and report its own progress.
  hub_.setListedOid(key(kCheckpoint), platform::sha256Hex(hubRoot() / kCheckpoint));
  const fs::path partial = korvane::DownloadUtils::partialCheckpointFile(repoFolder());
  const auto size = fs::file_size(hubRoot() / kCheckpoint);
  std::optional<double> whole;  // the first fraction reported once the file held every byte
  ProgressLog progress;
  fetch([&, log = progress.handler()](const DownloadProgress& report) {
    log(report);
    std::error_code error;
    // The first downloading report seen once the partial file holds every byte marks where the
    // bytes end and the hashing begins.
    if (!whole && report.phase == DownloadPhase::downloading(0, 1) &&
        fs::file_size(partial, error) == size)
      whole = report.fractionCompleted;
  });
  // That fraction must be exactly checkpointCheckStart.
  EXPECT_EQ(whole, korvane::DownloadUtils::checkpointCheckStart) << "where the bytes end";
  const auto reports = progress.reports();
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const DownloadProgress& report) {
    return report.phase == DownloadPhase::downloading(0, 1) &&
           report.fractionCompleted > korvane::DownloadUtils::checkpointCheckStart;
  })) << "the check reports the bytes it hashed";
  ASSERT_FALSE(reports.empty());
  // The first report is 0.0 while listing, and the last is importEnd while importing.
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  EXPECT_EQ(reports.back(),
            (DownloadProgress{korvane::DownloadUtils::importEnd, DownloadPhase::importing()}));
  int phase = 0;  // listing, downloading, importing
  double previous = 0.0;
  bool halfway = false;
  for (const auto& report : reports) {
    // Phases are mapped to 0, 1 and 2 so that their order can be checked; compiling must never
    // appear.
    const int now = report.phase.kind() == DownloadPhase::Kind::listing       ? 0
                    : report.phase.kind() == DownloadPhase::Kind::downloading ? 1
                                                                              : 2;
    EXPECT_EQ(report.phase.kind() == DownloadPhase::Kind::compiling, false);
    EXPECT_GE(now, phase);
    EXPECT_GE(report.fractionCompleted, previous);
    // Listing and downloading stay at or below checkpointDownloadEnd, and importing at or below
    // importEnd.
    const double end = now == 2 ? korvane::DownloadUtils::importEnd
                                : korvane::DownloadUtils::checkpointDownloadEnd;
    EXPECT_LE(report.fractionCompleted, end);
    // A report strictly between 0.6 and 0.9 shows the import moving through its bytes rather than
    // jumping straight to the end.
    halfway =
        halfway || (now == 2 && report.fractionCompleted > 0.6 && report.fractionCompleted < 0.9);
    phase = now;
    previous = report.fractionCompleted;
  }
  EXPECT_TRUE(halfway) << "the import reports its bytes as they are written";
}

}  // namespace
}  // namespace hubtest
