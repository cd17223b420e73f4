// The compiled-model loader under the model set: its retry, its reports and its folder lock.

#include "tests/engine/ASR/AsrModelsStore/StoreFixture.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "platform/net/TemporaryFile.hpp"
#include "tests/support/FileLockWaiters.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace storetest {
namespace {

using korvane::Repo;
using korvane::DownloadUtils::loadModels;
using korvane::DownloadUtils::ModelFileError;
using korvane::DownloadUtils::RepositoryFolderLock;
using testsupport::LogLine;

using testsupport::someoneWaitsFor;

TEST_F(StoreFixture, EmptyListOnDiskReportsHalfThenDone) {
  install(AsrModelVersion::v3);
  EXPECT_TRUE(loadModels(Repo::parakeet, {}, store(), platform::MLComputeUnits::cpuOnly,
                         std::nullopt, progress_.handler())
                  .empty());
  EXPECT_EQ(progress_.reports(), loadedFromDisk({}));
  EXPECT_TRUE(logged(
      {"INFO", "DownloadUtils", "Found parakeet-tdt-0.6b-v3-coreml locally, no download needed"}));
}

TEST_F(StoreFixture, AbsentModelFailsBothAttemptsWithTheSecondError) {
  publish(AsrModelVersion::v3);
  install(AsrModelVersion::v3);
  try {
    loadModels(Repo::parakeet, {"Extra.mlmodelc"}, store());
    FAIL() << "no error";
  } catch (const ModelFileError& e) {
    EXPECT_EQ(e.code(), ModelFileError::fileNoSuchFile);
    EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(e.localizedDescription(), "Model file not found: Extra.mlmodelc");
    EXPECT_EQ(e.path(), repoFolder(AsrModelVersion::v3) / "Extra.mlmodelc");
  }
  EXPECT_TRUE(
      logged({"WARN", "DownloadUtils", "First load failed: Model file not found: Extra.mlmodelc"}));
  EXPECT_TRUE(logged({"INFO", "DownloadUtils", "Deleting cache and re-downloading\u2026"}));
  // The folder was deleted, so the second attempt fetched the repository again.
  EXPECT_GT(requestCount(AsrModelVersion::v3), 0u);
  EXPECT_TRUE(fs::exists(repoFolder(AsrModelVersion::v3) / "Encoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(StoreFixture, TheFolderIsHeldWhileItLoads) {
  install(AsrModelVersion::v3);
  const fs::path repo = repoFolder(AsrModelVersion::v3);
  EXPECT_EQ(RepositoryFolderLock::lockFilePath(repo),
            store() / ".parakeet-tdt-0.6b-v3-coreml.lock");

  std::vector<bool> freeDuringLoad;
  loadModels(Repo::parakeet, {"Decoder.mlmodelc"}, store(), platform::MLComputeUnits::cpuOnly,
             std::nullopt, [&](const DownloadProgress&) {
               freeDuringLoad.push_back(RepositoryFolderLock::tryLock(repo) != nullptr);
             });
  EXPECT_EQ(freeDuringLoad, std::vector<bool>(3, false));
  EXPECT_NE(RepositoryFolderLock::tryLock(repo), nullptr);
  EXPECT_NE(RepositoryFolderLock::tryLock(repo / ""),
            nullptr);  // the same folder spelt with a slash

  {
    RepositoryFolderLock held(repo);
    EXPECT_EQ(RepositoryFolderLock::tryLock(store() / "." / "parakeet-tdt-0.6b-v3-coreml"),
              nullptr);
    // Another repository's folder is free.
    EXPECT_NE(RepositoryFolderLock::tryLock(repoFolder(AsrModelVersion::v2)), nullptr);
  }
  EXPECT_NE(RepositoryFolderLock::tryLock(repo), nullptr);
}

// Another process holding the lock file makes the load wait, and the retry's deletion leaves
// the lock file alone.
TEST_F(StoreFixture, LoadWaitsForAnotherProcessesLock) {
  publish(AsrModelVersion::v3);
  install(AsrModelVersion::v3);
  const fs::path repo = repoFolder(AsrModelVersion::v3);
  fs::remove(repo / "Encoder.mlmodelc" / "coremldata.bin");  // the load deletes and refetches
  const fs::path lockFile = RepositoryFolderLock::lockFilePath(repo);
  const int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);  // a separate open file: it conflicts like another process

  std::atomic<bool> done{false};
  std::thread load([&] {
    try {
      loadModels(Repo::parakeet, {"Encoder.mlmodelc"}, store(), platform::MLComputeUnits::cpuOnly,
                 std::nullopt, progress_.handler());
    } catch (const std::exception& e) {
      ADD_FAILURE() << platform::describe(e);
    }
    done = true;
  });
  while (!done && !someoneWaitsFor(lockFile)) std::this_thread::yield();
  EXPECT_FALSE(done) << "the load did not wait for the lock";
  EXPECT_TRUE(progress_.reports().empty());
  EXPECT_TRUE(fs::exists(repo / "Decoder.mlmodelc"));

  ::close(other);
  load.join();
  EXPECT_FALSE(progress_.reports().empty());
  EXPECT_TRUE(fs::exists(repo / "Encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(lockFile));
}

// A load stopped during a transfer that has gone silent ends at once as cancelled: no second
// attempt, nothing deleted, no partial file, and the folder stays marked for the next load.
TEST_F(StoreFixture, AStoppedLoadEndsWithoutASecondAttempt) {
  publish(AsrModelVersion::v3);
  const std::string remote = AsrModelVersion(AsrModelVersion::v3).repo().remotePath();
  hub_.stallFileAfter(remote + "/Encoder.mlmodelc/coremldata.bin", 8);
  std::stop_source stop;
  std::thread stopper([&] {
    if (hub_.waitForStalls(1, std::chrono::seconds(60))) stop.request_stop();
  });
  EXPECT_THROW(loadModels(Repo::parakeet, {"Encoder.mlmodelc"}, store(),
                          platform::MLComputeUnits::cpuOnly, std::nullopt, {}, stop.get_token()),
               korvane::CancellationError);
  stopper.join();

  const fs::path repo = repoFolder(AsrModelVersion::v3);
  EXPECT_THAT(capture_.messages("DownloadUtils"),
              testing::Not(testing::Contains(testing::StartsWith("First load failed"))));
  EXPECT_TRUE(fs::exists(repo / "Decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(repo / "Encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(korvane::DownloadUtils::unfinishedDownloadMarker(repo)));
  for (const auto& entry : fs::recursive_directory_iterator(store())) {
    EXPECT_FALSE(platform::TemporaryFile::isTemporaryFileName(entry.path().filename().string()))
        << entry.path();
  }
  EXPECT_NE(RepositoryFolderLock::tryLock(repo), nullptr);
}

// A stop requested during the second attempt ends it as cancelled too, not as a failed load.
TEST_F(StoreFixture, AStopDuringTheSecondAttemptIsACancellation) {
  publish(AsrModelVersion::v3);
  install(AsrModelVersion::v3);
  std::stop_source stop;
  int decoderLoads = 0;
  // The first attempt fails for the model that is not there; the second is stopped as it
  // starts to load the decoder again.
  const auto handler = [&](const DownloadProgress& progress) {
    if (progress.phase == DownloadPhase::compiling("Decoder.mlmodelc") && ++decoderLoads == 2)
      stop.request_stop();
  };
  try {
    loadModels(Repo::parakeet, {"Decoder.mlmodelc", "Extra.mlmodelc"}, store(),
               platform::MLComputeUnits::cpuOnly, std::nullopt, handler, stop.get_token());
    ADD_FAILURE() << "the stopped load ended without an error";
  } catch (const korvane::CancellationError&) {
  } catch (const platform::Error& e) {
    ADD_FAILURE() << e.domain() << ": " << e.localizedDescription();
  }
  EXPECT_EQ(decoderLoads, 2);
  EXPECT_TRUE(
      logged({"WARN", "DownloadUtils", "First load failed: Model file not found: Extra.mlmodelc"}));
}

}  // namespace
}  // namespace storetest
