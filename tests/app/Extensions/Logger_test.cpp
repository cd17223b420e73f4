#include "app/Extensions/Logger.hpp"

#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace dictello {
namespace {

class LoggerTest : public ::testing::Test, public testing::LogSandbox {
 protected:
  std::filesystem::path file() const { return home.path() / ".dictello.log"; }
  std::vector<std::string> fileLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::readFile(file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(LoggerTest, FirstMessageOfARunEmptiesTheFileAndLinesCarryUtcStamps) {
  testsupport::writeFile(file(), "[old] line of an earlier run\n");
  Logger::log("[Dictello] App launched");
  clock.advance(61.7);
  Logger::log("[Dictello] Too short (%.1fs)", 0.29);

  EXPECT_EQ(testsupport::readFile(file()),
            "[2025-01-02T03:04:05Z] [Dictello] App launched\n"
            "[2025-01-02T03:05:06Z] [Dictello] Too short (0.3s)\n");
  EXPECT_EQ(systemLog.lines(),
            (std::vector<std::string>{"[Dictello] App launched", "[Dictello] Too short (0.3s)"}));
}

TEST_F(LoggerTest, FileIsPrivateToItsOwner) {
  testsupport::writeFile(file(), "x");
  std::filesystem::permissions(file(), std::filesystem::perms::all);
  Logger::log("[Dictello] \u2713 \"a secret dictation\"");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::filesystem::remove(file());
  Logger::log("[Dictello] again");
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, MessagesStandAsFormattedAndARemovedFileIsMadeAgain) {
  Logger::log("[Dictello] Transcription error: %@", "100% done %d");
  Logger::log("[Dictello] \u2713 \"%@\"", "two\nlines");
  std::filesystem::remove(file());
  Logger::log("[Dictello] first after removal");
  Logger::log("[Dictello] second after removal");

  EXPECT_EQ(fileLines(),
            (std::vector<std::string>{"[2025-01-02T03:04:05Z] [Dictello] first after removal",
                                      "[2025-01-02T03:04:05Z] [Dictello] second after removal"}));
  auto sent = systemLog.lines();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "[Dictello] Transcription error: 100% done %d");
  EXPECT_EQ(sent[1], "[Dictello] \u2713 \"two\nlines\"");
}

TEST_F(LoggerTest, ConcurrentCallsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logger::log("[Test] thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();

  auto lines = fileLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> nextOf(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[2025-01-02T03:04:05Z] [Test] thread %d line %d", &t, &i),
              2)
        << line;
    EXPECT_EQ(i, nextOf[t]++);
  }
}

TEST(LoggerStamp, IsUtcToTheSecond) {
  EXPECT_EQ(Logger::iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Logger::iso8601(1735787045.999), "2025-01-02T03:04:05Z");
}

}  // namespace
}  // namespace dictello
