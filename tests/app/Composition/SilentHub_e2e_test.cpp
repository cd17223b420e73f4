// A hub that goes silent in the middle of a file: the model load ends as a network failure
// once no byte has come for the limit, instead of holding the warm-up, the Models pane and
// every dictation, and the next load against a healthy hub completes the store.

#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/DownloadUtils.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "platform/net/NetworkError.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/Layout.hpp"
#include "tools/forge/NullSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dictello {
namespace {

namespace fs = std::filesystem;
using korvane::AsrModelVersion;
using korvane::DownloadUtils::DownloadConfig;

// The injected limit on silence, in seconds, in place of the standard minute.
constexpr double kShortLimit = 0.5;

class SilentHubTest : public testing::Test {
 protected:
  SilentHubTest() { DownloadConfig::setDefaultConfigForTesting(DownloadConfig{kShortLimit}); }
  ~SilentHubTest() override { DownloadConfig::setDefaultConfigForTesting(std::nullopt); }

  testsupport::TempDir temp_;
  hubdouble::HubDouble hub_{temp_ / "hub"};
  testsupport::ScopedEnvironment environment_{{{"REGISTRY_URL", hub_.baseURL()},
                                               {"HOME", (temp_ / "home").string()},
                                               {"XDG_DATA_HOME", (temp_ / "data").string()}}};
};

TEST_F(SilentHubTest, TheStandardLimitIsAMinuteOfSilence) {
  DownloadConfig::setDefaultConfigForTesting(std::nullopt);
  EXPECT_EQ(DownloadConfig::defaultConfig().timeout, 60.0);
  EXPECT_EQ(DownloadConfig{}.timeout, 60.0);
}

TEST_F(SilentHubTest, ALoadEndsAsANetworkFailureAndTheNextOneCompletes) {
  const AsrModelVersion version = AsrModelVersion::v2;
  const std::string remote = version.repo().remotePath();
  forge::NullSet::build(forge::Layout::v2()).writeRepository(temp_ / "hub" / remote);
  const std::string stalled = "Encoder.mlmodelc/coremldata.bin";
  const auto size = static_cast<std::int64_t>(fs::file_size(temp_ / "hub" / remote / stalled));
  hub_.stallFileAfter(remote + "/" + stalled, size / 2);

  platform::FakeDesktop desktop;
  KorvaneSpeechEngine engine;
  TranscriptionService service(engine, desktop.userDefaults, desktop.clock);
  try {
    service.loadModel({}, {});
    FAIL() << "the load succeeded";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.domain(), platform::kNetworkErrorDomain);
    EXPECT_EQ(e.localizedDescription(), "The request timed out.");
  }
  EXPECT_FALSE(service.currentModel());
  EXPECT_FALSE(service.isLoading());
  const fs::path repoFolder = temp_ / "data" / "Korvane" / "Models" / version.repo().folderName();
  EXPECT_TRUE(fs::exists(repoFolder / "Decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(repoFolder / stalled));

  hub_.reset();
  service.loadModel({}, {});
  ASSERT_TRUE(service.currentModel());
  EXPECT_TRUE(korvane::AsrModels::modelsExist(repoFolder, version));
}

}  // namespace
}  // namespace dictello
