// Quitting while the model is still being downloaded: the application's teardown ends the
// transfer at once, even when the hub has gone silent in the middle of a file, and leaves
// neither a partial file nor a held lock in the model store.

#include "app/Composition/AppDelegate.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/DownloadUtils.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "platform/desktop/system/ThreadTaskPool.hpp"
#include "platform/net/TemporaryFile.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/Layout.hpp"
#include "tools/forge/NullSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

namespace dictello {
namespace {

namespace fs = std::filesystem;
using korvane::AsrModelVersion;

std::vector<std::string> temporaryFilesUnder(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (platform::TemporaryFile::isTemporaryFileName(it->path().filename().string())) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

TEST(Quit, EndsADownloadThatStalledMidFileAndLeavesTheStoreClean) {
  struct Case {
    const char* name;
    bool cancelFirst;  // the quit's stop, asked; otherwise only the teardown runs
  } cases[] = {{"the quit's stop, then the teardown", true}, {"the teardown alone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    const fs::path data = temp.path() / "data";
    auto hub = std::make_unique<hubdouble::HubDouble>(temp.path() / "hub");
    testsupport::ScopedEnvironment environment({{"REGISTRY_URL", hub->baseURL()},
                                                {"HOME", (temp.path() / "home").string()},
                                                {"XDG_DATA_HOME", data.string()}});
    const std::string remote = AsrModelVersion(AsrModelVersion::v2).repo().remotePath();
    forge::NullSet::build(forge::Layout::v2()).writeRepository(temp.path() / "hub" / remote);
    const std::string stalled = "Encoder.mlmodelc/coremldata.bin";
    const auto size =
        static_cast<std::int64_t>(fs::file_size(temp.path() / "hub" / remote / stalled));
    hub->stallFileAfter(remote + "/" + stalled, size / 2);

    // The application as main puts it together, with a real worker pool.
    platform::FakeDesktop desktop;
    desktop.userDefaults.setBool("isOnboardingComplete", true);
    auto pool = std::make_unique<platform::ThreadTaskPool>();
    const platform::DesktopServices services{
        desktop.clock,        desktop.mainQueue,        *pool,
        desktop.userDefaults, desktop.systemLog,        desktop.notificationCenter,
        desktop.modifierTap,  desktop.keyEventPoster,   desktop.pasteboard,
        desktop.audioInput,   desktop.microphoneAccess, desktop.accessibilityAccess,
        desktop.application,  desktop.updater};
    KorvaneSpeechEngine engine;
    auto service =
        std::make_shared<TranscriptionService>(engine, desktop.userDefaults, desktop.clock);
    auto delegate = std::make_unique<AppDelegate>(services, service);
    delegate->applicationDidFinishLaunching();  // the start-up load begins on the pool
    ASSERT_TRUE(hub->waitForStalls(1, std::chrono::seconds(60)));

    // Quit: the teardown of main, in its order (the delegate, then the pool).
    auto quit = std::async(std::launch::async, [&] {
      if (c.cancelFirst) (void)delegate->stopWork(0);
      delegate.reset();
      service.reset();
      pool.reset();
    });
    const bool ended = quit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) hub.reset();  // the stalled answer ends with the hub, so the test can end
    quit.get();
    EXPECT_TRUE(ended) << "the teardown waited for the silent hub";

    EXPECT_THAT(
        desktop.systemLog.lines(),
        ::testing::Contains("[Transcription] Model load failed: The operation was cancelled."));
    const fs::path repoFolder =
        data / "Korvane" / "Models" / AsrModelVersion(AsrModelVersion::v2).repo().folderName();
    EXPECT_TRUE(fs::exists(repoFolder / "Decoder.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(repoFolder / stalled));
    EXPECT_EQ(temporaryFilesUnder(data), std::vector<std::string>{});
    EXPECT_NE(korvane::DownloadUtils::RepositoryFolderLock::tryLock(repoFolder), nullptr);
  }
}

}  // namespace
}  // namespace dictello
