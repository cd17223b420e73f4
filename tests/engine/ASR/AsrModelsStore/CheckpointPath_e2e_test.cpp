// NVIDIA's checkpoint on the hub, through the loader: downloaded, imported, loaded on one bar
// that never goes back, and deleted once its set has loaded.

#include "engine/ASR/AsrModels.hpp"
#include "engine/DownloadUtils.hpp"
#include "engine/ModelNames.hpp"
#include "tests/engine/ASR/AsrModelsStore/StoreFixture.hpp"
#include "tools/forge/SyntheticCheckpoint.hpp"

#include <gtest/gtest.h>

#include <set>

namespace storetest {
namespace {

using korvane::AsrModels;
namespace DownloadUtils = korvane::DownloadUtils;
namespace ModelNames = korvane::ModelNames;
using Kind = DownloadPhase::Kind;

class CheckpointPathTest : public StoreFixture {
 protected:
  CheckpointPathTest() {
    const fs::path hubRepository = temp_ / "hub" / version_.repo().remotePath();
    fs::create_directories(hubRepository);
    forge::SyntheticCheckpoint::write(hubRepository / version_.repo().checkpointName(),
                                      forge::SyntheticCheckpoint::tiny());
    // The engine takes the widths and the blank from the set it loads.
    DownloadUtils::setImportShapeForTesting(forge::SyntheticCheckpoint::tiny());
  }
  ~CheckpointPathTest() override { DownloadUtils::setImportShapeForTesting(std::nullopt); }

  const AsrModelVersion version_ = AsrModelVersion::v2;
};

// The phases in order: listing, downloading, importing, compiling.
int rank(Kind kind) {
  switch (kind) {
    case Kind::listing:
      return 0;
    case Kind::downloading:
      return 1;
    case Kind::importing:
      return 2;
    case Kind::compiling:
      return 3;
  }
  return -1;
}

TEST_F(CheckpointPathTest, TheCheckpointBecomesALoadedSetOnOneRisingBar) {
  const AsrModels set =
      AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version_, progress_.handler());
  ASSERT_TRUE(set.preprocessor && set.encoder && set.decoder && set.joint);
  EXPECT_EQ(set.vocabulary.size(), 32u);
  EXPECT_EQ(set.dimensions().blankId, 32);
  EXPECT_TRUE(AsrModels::modelsExist(repoFolder(version_), version_));
  EXPECT_TRUE(fs::is_regular_file(repoFolder(version_) / ModelNames::noticeFile));
  EXPECT_FALSE(fs::exists(DownloadUtils::checkpointFile(repoFolder(version_))))
      << "the checkpoint stays only until its set has loaded";

  const auto reports = progress_.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
  std::set<Kind> seen;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);
    EXPECT_GE(rank(reports[i].phase.kind()), rank(reports[i - 1].phase.kind()));
    seen.insert(reports[i].phase.kind());
    // Each step fills its own span.
    const double from = rank(reports[i].phase.kind()) == 3   ? DownloadUtils::importEnd
                        : rank(reports[i].phase.kind()) == 2 ? DownloadUtils::checkpointDownloadEnd
                                                             : 0.0;
    const double to = rank(reports[i].phase.kind()) == 3   ? 1.0
                      : rank(reports[i].phase.kind()) == 2 ? DownloadUtils::importEnd
                                                           : DownloadUtils::checkpointDownloadEnd;
    EXPECT_GE(reports[i].fractionCompleted, from);
    EXPECT_LE(reports[i].fractionCompleted, to);
  }
  EXPECT_EQ(seen, (std::set<Kind>{Kind::downloading, Kind::importing, Kind::compiling}));

  // The next start finds the set and asks the hub nothing.
  hub_.clearRequests();
  AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version_);
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace storetest
