// The hub-fetch command as a user runs it, in processes of its own against the hub double:
// what it prints where, and two runs into one store at the same time.

#include "tests/engine/hub/HubFixture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FileLockWaiters.hpp"

#include "engine/DownloadUtils.hpp"
#include "platform/net/TemporaryFile.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <sstream>

namespace hubtest {
namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

fs::path hubFetch() {
  return HUB_FETCH_PROGRAM;
}

// The "progress ..." lines of an output.
std::vector<std::string> progressLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class HubFetchTest : public HubFixture {
 protected:
  // What the command sees: the hub, a home of the test's own, nothing else.
  std::map<std::string, std::string> commandEnvironment(
      std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> environment = {
        {"REGISTRY_URL", hub_.baseURL()},
        {"HOME", (temp_ / "home").string()},
        {"XDG_DATA_HOME", (temp_ / "data").string()},
        {"XDG_CONFIG_HOME", (temp_ / "config").string()}};
    for (auto& [name, value] : more) environment[name] = value;
    return environment;
  }
  std::vector<std::string> fetchArguments() const {
    return {"hub-fetch", "--store", store().string(), kRepoId};
  }
  testsupport::ProgramRun run(const std::vector<std::string>& arguments,
                              std::map<std::string, std::string> environment) const {
    return testsupport::runProgram(hubFetch(), arguments, environment, temp_.path());
  }

  // The store holds every file of a full download, with its content, and nothing half-made.
  void expectCompleteStore() const {
    for (const auto& path : kFetched) {
      SCOPED_TRACE(path);
      EXPECT_EQ(testsupport::readFile(repoFolder() / path), contentOf(path, kRepoFiles.at(path)));
    }
    for (const auto& file : filesUnder(store())) {
      EXPECT_FALSE(platform::TemporaryFile::isTemporaryFileName(fs::path(file).filename())) << file;
    }
  }
};

TEST_F(HubFetchTest, TellsProgressUpToOneOnStandardOutputAndEverythingWrongOnStandardError) {
  using StringMatcher = testing::Matcher<const std::string&>;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int status;
    std::vector<std::string> progress;  // the progress lines, when checked
    StringMatcher output;
    StringMatcher errorOutput;
  };
  const std::string fetched = "Fetched " + kRepoId + " into " + store().string() + "\n";
  const std::string usage = "usage: hub-fetch --store <models folder> [<owner/name>]\n";
  const Case cases[] = {
      {"into an empty store",
       [&] { fs::remove_all(store()); },
       fetchArguments(),
       commandEnvironment(),
       0,
       {},
       AllOf(EndsWith("progress 1.000 downloading 7/7\n" + fetched), Not(HasSubstr("["))),
       AllOf(Not(HasSubstr("Fetch failed")),
             HasSubstr("[INFO] [Korvane.DownloadUtils] Downloaded all required models for " +
                       kFolder + "\n"))},
      {"with the engine's log at warning level",
       [&] { fs::remove_all(store()); },
       fetchArguments(),
       commandEnvironment({{"KORVANE_LOG_LEVEL", "warning"}}),
       0,
       {},
       EndsWith("progress 1.000 downloading 7/7\n" + fetched),
       IsEmpty()},
      {"into a complete store",
       [] {},
       fetchArguments(),
       commandEnvironment(),
       0,
       {"progress 0.000 listing", "progress 1.000 done"},
       EndsWith(fetched),
       Not(HasSubstr("Fetch failed"))},
      {"from a failing hub",
       [&] {
         fs::remove_all(store());
         hub_.failFile(key("Encoder.mlmodelc/coremldata.bin"), {.status = 500});
       },
       fetchArguments(),
       commandEnvironment(),
       1,
       {},
       Not(HasSubstr("Fetch failed")),
       HasSubstr("Fetch failed: Failed to download Encoder.mlmodelc/coremldata.bin: The "
                 "operation couldn\u2019t be completed. (HTTP error 500.)\n")},
      {"from an address that is no http address",
       [&] { fs::remove_all(store()); },
       fetchArguments(),
       commandEnvironment({{"REGISTRY_URL", "hub.local:8080"}}),
       1,
       {},
       Not(HasSubstr("Fetch failed")),
       HasSubstr("Fetch failed: unsupported URL. The hub address \u201chub.local:8080\u201d comes "
                 "from REGISTRY_URL.\n")},
      {"of an unknown repository",
       [] {},
       {"hub-fetch", "--store", store().string(), "nvidia/no-such-model"},
       commandEnvironment(),
       2,
       {},
       IsEmpty(),
       StartsWith("hub-fetch: unknown repository \"nvidia/no-such-model\"; the catalogue has "
                  "nvidia/parakeet-tdt-0.6b-v3, nvidia/parakeet-tdt-0.6b-v2, "
                  "nvidia/parakeet-tdt_ctc-110m\n")},
      {"without a store",
       [] {},
       {"hub-fetch", kRepoId},
       commandEnvironment(),
       2,
       {},
       IsEmpty(),
       StartsWith(usage)},
      {"asked for help",
       [] {},
       {"hub-fetch", "--help"},
       commandEnvironment(),
       0,
       {},
       StartsWith(usage),
       IsEmpty()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.reset();
    c.arrange();
    const auto result = run(c.arguments, c.environment);
    EXPECT_EQ(result.status, c.status) << result.errorOutput;
    EXPECT_THAT(result.output, c.output);
    EXPECT_THAT(result.errorOutput, c.errorOutput);
    const auto progress = progressLines(result.output);
    if (!c.progress.empty()) {
      EXPECT_EQ(progress, c.progress);
    }
    // Every fraction lies between 0 and 1, and they never go back.
    double previous = 0.0;
    for (const auto& line : progress) {
      const double fraction = std::stod(line.substr(std::string("progress ").size()));
      EXPECT_GE(fraction, previous) << line;
      EXPECT_LE(fraction, 1.0) << line;
      previous = fraction;
    }
  }
}

// A second run into the store while the first is in the middle of a file waits until the first
// is done, saying so, instead of sweeping the first run's file away as a leftover; both end
// with the store complete.
TEST_F(HubFetchTest, TwoRunsIntoOneStoreBothEndWithTheStoreComplete) {
  hub_.stallFileAfter(key("Encoder.mlmodelc/coremldata.bin"), 50);
  testsupport::ChildProcess first(hubFetch(), fetchArguments(), commandEnvironment(), temp_.path());
  ASSERT_TRUE(hub_.waitForStalls(1, std::chrono::seconds(60))) << first.errorOutput();

  testsupport::ChildProcess second(hubFetch(), fetchArguments(), commandEnvironment(),
                                   temp_.path());
  // The second run either waits for the folder, or goes for the stalled file itself.
  const fs::path lockFile =
      korvane::DownloadUtils::RepositoryFolderLock::lockFilePath(repoFolder());
  bool secondWaited = false;
  while (!secondWaited && !second.hasEnded() &&
         !hub_.waitForStalls(2, std::chrono::milliseconds(20))) {
    secondWaited = testsupport::someoneWaitsFor(lockFile);
  }
  EXPECT_TRUE(secondWaited);
  hub_.releaseStalls();

  EXPECT_EQ(first.wait(), 0) << first.errorOutput();
  EXPECT_EQ(second.wait(), 0) << second.errorOutput();
  EXPECT_THAT(second.errorOutput(),
              HasSubstr("hub-fetch: " + repoFolder().string() +
                        " is busy: another download or load of it is running; waiting for it "
                        "to end\n"));
  EXPECT_THAT(first.errorOutput(), Not(HasSubstr("busy")));
  expectCompleteStore();
  // The second found everything in place and fetched nothing.
  EXPECT_EQ(fileRequests().size(), kFetched.size() - 1);  // notes.txt is empty: never requested
}

}  // namespace
}  // namespace hubtest
