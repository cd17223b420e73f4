#include "engine/Shared/AppLogger.hpp"

#include "platform/base/Environment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <thread>
#include <unistd.h>

namespace korvane {
namespace {

using testsupport::LogCapture;
using testsupport::LogLine;

// Set for the program that AProgramThatReturnsFromMainWritesEveryLine runs: the number of
// lines it logs at the end of its run of the tests, the last thing before main returns.
constexpr std::string_view kLinesAtEndVariable = "KORVANE_TEST_LINES_AT_END";
class LogLinesAtEnd final : public testing::EmptyTestEventListener {
 public:
  explicit LogLinesAtEnd(int count) : count_(count) {}
  void OnTestProgramEnd(const testing::UnitTest&) override {
    AppLogger logger("Exit");
    for (int i = 0; i < count_; ++i) logger.info("line " + std::to_string(i));
  }

 private:
  int count_;
};
const bool linesLoggedAtEnd = [] {
  const auto count = platform::environmentValue(std::string(kLinesAtEndVariable));
  if (!count) return false;
  testing::UnitTest::GetInstance()->listeners().Append(new LogLinesAtEnd(std::stoi(*count)));
  return true;
}();

// Today at the given local time of day.
std::chrono::system_clock::time_point localTime(int hour, int minute, int second, int millis) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts)) +
         std::chrono::milliseconds(millis);
}

// Installs a fixed clock for the test's lifetime.
class FixedClock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point time)
      : previous_(LogConsole::shared().setClock([time] { return time; })) {}
  ~FixedClock() {
    LogConsole::shared().drain();
    LogConsole::shared().setClock(previous_);
  }

 private:
  LogConsole::Clock previous_;
};

std::string readAvailable(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(AppLoggerTest, WritesOneExactLinePerMessage) {
  LogCapture capture;
  FixedClock clock(localTime(9, 41, 5, 27));
  AppLogger asr("ASR");
  AppLogger models("AsrModels");

  asr.debug("d");
  asr.info("Vocabulary boosting disabled");
  asr.notice("n");
  models.warning("w");
  models.error("e");
  models.fault("f");
  asr.info("");
  asr.info("first\nsecond");

  EXPECT_EQ(capture.text(),
            "[09:41:05.027] [DEBUG] [Korvane.ASR] d\n"
            "[09:41:05.027] [INFO] [Korvane.ASR] Vocabulary boosting disabled\n"
            "[09:41:05.027] [NOTICE] [Korvane.ASR] n\n"
            "[09:41:05.027] [WARN] [Korvane.AsrModels] w\n"
            "[09:41:05.027] [ERROR] [Korvane.AsrModels] e\n"
            "[09:41:05.027] [FAULT] [Korvane.AsrModels] f\n"
            "[09:41:05.027] [INFO] [Korvane.ASR] \n"
            "[09:41:05.027] [INFO] [Korvane.ASR] first\nsecond\n");
  EXPECT_THAT(capture.lines(), testing::Contains(LogLine{"INFO", "ASR", "first\nsecond"}));
}

// A message keeps its lines and tabs; nothing else of it can command the terminal.
TEST(AppLoggerTest, ControlCharactersOfAMessageAreEscaped) {
  const auto line =
      LogConsole::formatLine(AppLogger::Level::warning, localTime(9, 41, 5, 27), "DownloadUtils",
                             "a\x1b[2Jb\rc\td\ne\x07\x7f \xc2\x9b \xff \u2026");
  EXPECT_EQ(line,
            "[09:41:05.027] [WARN] [Korvane.DownloadUtils] "
            "a\\x1b[2Jb\\x0dc\td\ne\\x07\\x7f \\xc2\\x9b \\xff \u2026\n");
}

TEST(AppLoggerTest, TimeIsZeroPaddedTwentyFourHour) {
  struct Case {
    int hour, minute, second, millis;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, "[00:00:00.000]"},
      {23, 59, 59, 999, "[23:59:59.999]"},
      {13, 5, 7, 80, "[13:05:07.080]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto line = LogConsole::formatLine(AppLogger::Level::info,
                                       localTime(c.hour, c.minute, c.second, c.millis), "X", "m");
    EXPECT_EQ(line, std::string(c.text) + " [INFO] [Korvane.X] m\n");
  }
}

TEST(AppLoggerTest, LevelsAndSubsystem) {
  for (int raw = 0; raw <= 5; ++raw) {
    ASSERT_TRUE(AppLogger::levelFromRawValue(raw).has_value());
    EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
  }
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());

  AppLogger logger("TDT");
  EXPECT_EQ(logger.subsystem(), "com.telvora");
  EXPECT_EQ(logger.category(), "TDT");
  AppLogger explicitOne("other.subsystem", "ASR");
  EXPECT_EQ(explicitOne.subsystem(), "other.subsystem");
}

// Below the minimum level nothing is written; the names KORVANE_LOG_LEVEL takes.
TEST(AppLoggerTest, LinesBelowTheMinimumLevelAreDropped) {
  using Level = AppLogger::Level;
  const std::pair<const char*, std::optional<Level>> names[] = {
      {"debug", Level::debug},     {"info", Level::info},    {"NOTICE", Level::notice},
      {"Warning", Level::warning}, {"warn", Level::warning}, {"error", Level::error},
      {"fault", Level::fault},     {"", std::nullopt},       {"loud", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& [name, level] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LogConsole::levelNamed(name), level);
  }

  LogCapture capture;
  FixedClock clock(localTime(9, 41, 5, 27));
  const Level previous = LogConsole::shared().setMinimumLevel(Level::warning);
  AppLogger logger("DownloadUtils");
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.warning("w");
  logger.error("e");
  logger.fault("f");
  LogConsole::shared().setMinimumLevel(previous);
  logger.info("again");
  EXPECT_EQ(capture.text(),
            "[09:41:05.027] [WARN] [Korvane.DownloadUtils] w\n"
            "[09:41:05.027] [ERROR] [Korvane.DownloadUtils] e\n"
            "[09:41:05.027] [FAULT] [Korvane.DownloadUtils] f\n"
            "[09:41:05.027] [INFO] [Korvane.DownloadUtils] again\n");
}

// A broken standard error costs the message, reports on standard output, and logging goes on.
TEST(AppLoggerTest, FailedWriteIsReportedOnStandardOutput) {
  int errorPipe[2], outputPipe[2];
  ASSERT_EQ(::pipe(errorPipe), 0);
  ASSERT_EQ(::pipe2(outputPipe, O_NONBLOCK), 0);
  ::close(errorPipe[0]);  // nobody reads: writes fail with a broken pipe
  int closedFd = ::dup(errorPipe[1]);
  ::close(closedFd);  // a descriptor that is not open at all

  auto& console = LogConsole::shared();
  console.drain();
  const auto previous = console.setOutputs({errorPipe[1], outputPipe[1]});
  AppLogger logger("ASR");
  logger.error("lost one");
  logger.error("lost two");
  console.drain();
  console.setOutputs({closedFd, outputPipe[1]});
  logger.error("lost three");
  console.drain();
  console.setOutputs(previous);

  EXPECT_EQ(readAvailable(outputPipe[0]),
            "Fatal: Failed to write to standard error. Underlying error: Broken pipe\n"
            "Fatal: Failed to write to standard error. Underlying error: Broken pipe\n"
            "Fatal: Failed to write to standard error. Underlying error: Bad file descriptor\n");

  LogCapture capture;
  logger.info("still writing");
  EXPECT_EQ(capture.messages("ASR"), std::vector<std::string>{"still writing"});
  ::close(errorPipe[1]);
  ::close(outputPipe[0]);
  ::close(outputPipe[1]);
}

// The writer blocked on a full pipe must not hold up the loggers.
TEST(AppLoggerTest, CallersDoNotWaitForTheWriter) {
  int errorPipe[2];
  ASSERT_EQ(::pipe(errorPipe), 0);
  const int capacity = ::fcntl(errorPipe[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  auto& console = LogConsole::shared();
  console.drain();
  const auto previous = console.setOutputs({errorPipe[1], 1});

  AppLogger logger("ASR");
  const std::string big(static_cast<size_t>(capacity) * 2, 'x');
  logger.info(big);  // the writer blocks on this line until the test reads
  for (int i = 0; i < 1000; ++i) logger.info("queued " + std::to_string(i));

  // A drain with a bound gives up on a writer held up so, as the end of the process does.
  EXPECT_FALSE(console.drainFor(std::chrono::milliseconds(10)));

  // Reaching here means no caller waited. Now empty the pipe so the writer finishes.
  std::string received;
  const std::string last = "queued 999\n";
  char buffer[65536];
  while (received.size() < last.size() ||
         received.compare(received.size() - last.size(), last.size(), last) != 0) {
    ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  console.drain();
  console.setOutputs(previous);
  ::close(errorPipe[0]);
  ::close(errorPipe[1]);
  EXPECT_NE(received.find(big + "\n"), std::string::npos);
  EXPECT_NE(received.find("queued 0\n"), std::string::npos);
}

// A program that logs and returns from main writes every line before it ends, however
// many are still queued then: the test program runs again, running no test, and logs its
// lines just before main returns.
TEST(AppLoggerTest, AProgramThatReturnsFromMainWritesEveryLine) {
  const auto program = std::filesystem::canonical("/proc/self/exe");
  testsupport::TempDir folder;
  for (const int count : {1, 10, 1000}) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(std::to_string(count) + " lines, run " + std::to_string(run));
      const auto result = testsupport::runProgram(
          program, {program.string(), "--gtest_filter=-*"},
          {{std::string(kLinesAtEndVariable), std::to_string(count)},
           // A session's home: the program makes none of its own to remove at the end.
           {"DICTELLO_SESSION_DIR", folder.path().string()},
           {"HOME", folder.path().string()}},
          folder.path());
      ASSERT_EQ(result.status, 0) << result.errorOutput;
      std::string expected;
      for (int i = 0; i < count; ++i)
        expected += "] [INFO] [Korvane.Exit] line " + std::to_string(i) + "\n";
      std::string written;
      std::istringstream lines(result.errorOutput);
      for (std::string line; std::getline(lines, line);) {
        const auto stamp = line.find("] [");
        if (stamp != std::string::npos) written += line.substr(stamp) + "\n";
      }
      EXPECT_EQ(written, expected);
    }
  }
}

TEST(AppLoggerTest, ConcurrentMessagesAreWholeLines) {
  LogCapture capture;
  constexpr int kThreads = 8, kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      AppLogger logger("T" + std::to_string(t));
      for (int m = 0; m < kMessages; ++m) logger.notice("message " + std::to_string(m));
    });
  }
  for (auto& thread : threads) thread.join();

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, "NOTICE");
    seen.insert(line.category + "/" + line.message);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages));
}

}  // namespace
}  // namespace korvane
