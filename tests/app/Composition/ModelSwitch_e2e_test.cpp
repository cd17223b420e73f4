// Model switches on the real engine against the hub double: a download that breaks off
// leaves its model not downloaded (the engine's own mark on the folder), and a switch
// pressed while that download runs loads its own model instead of ending with the
// download's error.

#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"
#include "platform/base/Error.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/Statuses.hpp"
#include "tests/support/Gate.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/Layout.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace dictello {
namespace {

namespace fs = std::filesystem;
using testing::Statuses;

TEST(ModelSwitch, AUseBehindABrokenDownloadLoadsItsOwnModelAndTheBrokenOneIsNotDownloaded) {
  const AsrModelInfo v2 = AsrModelInfo::v2, v3 = AsrModelInfo::v3;
  testsupport::TempDir hubRoot;
  const std::string remote = v3.korvaneVersion().repo().remotePath();
  forge::ToneSet tonesV3(forge::ToneSetOptions{forge::Layout::v3()});
  tonesV3.build().writeRepository(hubRoot.path() / remote);
  hubdouble::HubDouble hub(hubRoot.path());
  // The vocabulary comes last: the models before it are in the folder when it breaks.
  const std::string broken = remote + "/parakeet_vocab.json";
  hub.breakFileAfter(broken, 8);
  testing::LogSandbox sandbox({{"REGISTRY_URL", hub.baseURL()}});
  forge::ToneSet().write(AsrModelInfo::modelsDirectory());  // v2 is on disk

  platform::InMemoryUserDefaults defaults;
  KorvaneSpeechEngine engine;
  TranscriptionService service(engine, defaults, sandbox.clock);
  service.loadModel(nullptr, nullptr);
  ASSERT_EQ(service.currentModel(), v2);

  // "Download" on v3, held at its first progress report until "Use v2" waits behind it.
  testsupport::Gate firstReport;
  std::atomic<bool> reported{false};
  std::string downloadFailure, useFailure;
  Statuses downloading, using_;
  std::thread download([&] {
    try {
      service.switchModel(v3, downloading.callback(), [&](const ModelLoadProgress&) {
        if (!reported.exchange(true)) firstReport.pass();
      });
    } catch (const platform::Error& e) {
      downloadFailure = e.localizedDescription();
    }
  });
  firstReport.waitForArrivals(1);
  std::thread use([&] {
    try {
      service.switchModel(v2, using_.callback(), nullptr);
    } catch (const platform::Error& e) {
      useFailure = e.localizedDescription();
    }
  });
  testsupport::waitUntil([&] { return service.waitingRequestCount() == 1; });
  firstReport.open();
  download.join();
  use.join();

  EXPECT_NE(downloadFailure, "");
  EXPECT_EQ(useFailure, "") << "the switch to v2 ended with the v3 download's error";
  EXPECT_EQ(using_.texts(), (std::vector<std::string>{"LOADING MODEL", "INITIALIZING ENGINE",
                                                      "OPTIMIZING FOR THIS COMPUTER", "READY"}));
  EXPECT_EQ(service.currentModel(), v2);
  ASSERT_TRUE(fs::exists(v3.modelDirectory() / "Encoder.mlmodelc")) << "nothing was fetched";
  EXPECT_FALSE(v3.isDownloaded()) << "a download that broke off counts as downloaded";

  // The next try says it downloads, reports the download's step and then the load's, and
  // afterwards v3 is on disk.
  hub.reset();
  Statuses again;
  std::vector<ModelLoadStep> steps;
  service.switchModel(v3, again.callback(), [&](const ModelLoadProgress& progress) {
    if (steps.empty() || steps.back() != progress.step) steps.push_back(progress.step);
  });
  ASSERT_FALSE(again.texts().empty());
  EXPECT_EQ(again.texts().front(), "DOWNLOADING PARAKEET V3");
  EXPECT_EQ(steps,
            (std::vector<ModelLoadStep>{ModelLoadStep::downloading, ModelLoadStep::loading}));
  EXPECT_EQ(service.currentModel(), v3);
  EXPECT_TRUE(v3.isDownloaded());
}

}  // namespace
}  // namespace dictello
