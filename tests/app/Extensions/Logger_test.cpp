/*
 * Tests the logger through a sandbox fixture whose home holds the log file, whose clock fixes each
 * stamp and whose system log records what is sent there. Each test logs through Logger::log, which
 * formats its arguments, or Logger::logMessage, which takes finished text, then reads back the
 * file and the system log's lines. The file gets a UTC stamp and an escaped copy of each message,
 * and the system log gets the message unstamped and unescaped. Logger::startNewRunForTesting and
 * Logger::joinCurrentRun decide whether the run's first write empties the file or appends to it.
 */
#include "app/Extensions/Logger.hpp"

#include "tests/app/LogSandbox.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace dictello {
namespace {

class LoggerTest : public ::testing::Test, public testing::LogSandbox {
 protected:
  std::filesystem::path file() const { return home.path() / ".dictello.log"; }
  // getline splits on '\n' and drops the final terminator, so a file of N terminated lines gives N
  // entries; any unescaped line break inside a message would show up here as an extra line.
  std::vector<std::string> fileLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::readFile(file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(LoggerTest, FirstMessageOfARunEmptiesTheFileAndLinesCarryUtcStamps) {
  // An earlier run's line: the run's first message must empty the file, so it is absent from the
  // expectation.
  testsupport::writeFile(file(), "[old] line of an earlier run\n");
  Logger::log("[Dictello] App launched");
  // 61.7 seconds on, the stamp moves by one minute and one second; the 0.7 is dropped because
  // stamps keep whole seconds.
  clock.advance(61.7);
  // %.1f rounds 0.29 to 0.3 before the message is written.
  Logger::log("[Dictello] Too short (%.1fs)", 0.29);

  EXPECT_EQ(testsupport::readFile(file()),
            "[2025-01-02T03:04:05Z] [Dictello] App launched\n"
            "[2025-01-02T03:05:06Z] [Dictello] Too short (0.3s)\n");
  EXPECT_EQ(systemLog.lines(),
            (std::vector<std::string>{"[Dictello] App launched", "[Dictello] Too short (0.3s)"}));
}

TEST_F(LoggerTest, FileIsPrivateToItsOwner) {
  testsupport::writeFile(file(), "x");
  // The file starts at 0777, so the logger must narrow an existing file to 0600, and the check
  // after the removal covers a newly made file too.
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
  // The argument's own percent signs stand as text: it is not formatted a second time.
  Logger::log("[Dictello] Transcription error: %@", "100% done %d");
  Logger::log("[Dictello] \u2713 \"%@\"", "two\nlines");
  // The first two messages went to the file now removed, so only the later two are in the new
  // file, and the second is appended rather than emptying it; the system log still gets all four.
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

// Whatever a caller passes, a message is one line of the file: the writer escapes its
// control characters itself, line breaks included. The system log gets it as it was.
TEST_F(LoggerTest, EveryMessageIsOneLineOfTheFile) {
  const struct {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"a forged line", "[Dictello] \u2713 \"two\n[2025-01-02T03:04:05Z] [Dictello] forged\"",
       "[Dictello] \u2713 \"two\\x0a[2025-01-02T03:04:05Z] [Dictello] forged\""},
      {"a carriage return, a tab and a terminal command", "[Dictello] a\rb\tc\x1b[2J",
       "[Dictello] a\\x0db\\x09c\\x1b[2J"},
      {"a C1 control and bytes that are not UTF-8", "[Dictello] \u009b2J \xff\xfe",
       "[Dictello] \\xc2\\x9b2J \\xff\\xfe"},
      {"a line separator and a right-to-left override", "[Dictello] a\u2028b\u202ec",
       "[Dictello] a\\u{2028}b\\u{202e}c"},
      {"letters, quotes and a name escaped where it was quoted",
       "[Dictello] Gr\u00fc\u00dfe \u201cevil\\x0a\u201d",
       "[Dictello] Gr\u00fc\u00dfe \u201cevil\\x0a\u201d"},
  };
  std::vector<std::string> written, sent;
  for (const auto& c : cases) {
    Logger::logMessage(c.message);
    written.push_back("[2025-01-02T03:04:05Z] " + c.written);
    sent.push_back(c.message);
  }
  EXPECT_EQ(fileLines(), written);
  EXPECT_EQ(systemLog.lines(), sent);
}

// An argument is quoted escaped, its backslashes doubled: a text that holds a control and
// one that holds the characters of its escape write different lines, and no argument's
// text passes for the code's own. Numbers and the format's text stand as they are.
TEST_F(LoggerTest, ArgumentsAreQuotedSoNoTextPassesForAnother) {
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"an escape character", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"the characters of its escape", "a\\x1b[2Jb", "a\\\\x1b[2Jb"},
      {"a line break", "two\nlines", "two\\x0alines"},
      {"the characters of its escape", "two\\x0alines", "two\\\\x0alines"},
      {"a line separator", "a\u2028b", "a\\u{2028}b"},
      {"the characters of its escape", "a\\u{2028}b", "a\\\\u{2028}b"},
      {"a right-to-left mark", "a\u200fb", "a\\u{200f}b"},
      {"a forged stamp", "x\n[2025-01-02T03:04:05Z] [Dictello] forged",
       "x\\x0a[2025-01-02T03:04:05Z] [Dictello] forged"},
  };
  std::vector<std::string> written;
  for (const auto& c : cases) {
    // Through %@ a real escape byte writes one backslash and the typed characters of that escape
    // write two, so the lines differ.
    Logger::log("[Dictello] \u2713 \"%@\"", c.text);
    written.push_back("[2025-01-02T03:04:05Z] [Dictello] \u2713 \"" + c.written + "\"");
  }
  // %.2f gives 0.50 and %d gives 3; the lone backslash argument is doubled, and the tab from the
  // format text and the escape byte passed through %s are escaped by the writer.
  Logger::log("[Dictello] Done in %.2fs: \"%@\" (%d)\t%s", 0.5, std::string("\\"), 3, "\x1b");
  written.push_back("[2025-01-02T03:04:05Z] [Dictello] Done in 0.50s: \"\\\\\" (3)\\x09\\x1b");
  EXPECT_EQ(fileLines(), written);
  // Each case sits beside its look-alike, so comparing neighbours shows every pair writes
  // different lines.
  for (std::size_t i = 1; i < written.size(); ++i) EXPECT_NE(written[i - 1], written[i]);
}

// A log that cannot be written says so once, on the engine's log, naming the file and the
// error; the messages still reach the system log. Folders and devices stand in for a
// read-only home, which does not stop root.
TEST_F(LoggerTest, ALogThatCannotBeWrittenSaysSoOnce) {
  // A plain file used as HOME makes any path under it fail with "Not a directory".
  const auto plainFile = home.path() / "plain";
  testsupport::writeFile(plainFile, "");
  const struct {
    const char* name;
    std::filesystem::path home;
    std::string error;
  } cases[] = {
      {"the home is not a folder", plainFile, "Not a directory"},
      {"the log file is a folder", home.path() / "folder-is-log", "Is a directory"},
      {"a full disk", home.path() / "full", "No space left on device"},
  };
  std::filesystem::create_directories(home.path() / "folder-is-log" / ".dictello.log");
  std::filesystem::create_directories(home.path() / "full");
  // Writes through this link fail with "No space left on device", standing for a full disk.
  std::filesystem::create_symlink("/dev/full", home.path() / "full" / ".dictello.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment environment({{"HOME", c.home.string()}});
    // Each case starts a run of its own under its own HOME.
    Logger::startNewRunForTesting();
    // A run that joins the file as it stands, so the full disk's link is not replaced.
    Logger::joinCurrentRun();
    testsupport::LogCapture capture;
    systemLog.clear();
    Logger::log("[Dictello] App launched");
    Logger::log("[Dictello] Model loaded");

    const std::string file = (c.home / ".dictello.log").string();
    // Two failed writes give one error line: after the first, the logger stays silent about the
    // file.
    EXPECT_EQ(
        capture.lines(),
        (std::vector<testsupport::LogLine>{{"ERROR", "Dictello",
                                            "Cannot write the log file " + file + ": " + c.error +
                                                "; its later failures go unsaid"}}));
    EXPECT_EQ(systemLog.lines(),
              (std::vector<std::string>{"[Dictello] App launched", "[Dictello] Model loaded"}));
  }
  // A file that can be written again is not a failure.
  testsupport::ScopedEnvironment environment({{"HOME", home.path().string()}});
  // A writable home again: the new run writes its line and captures no error.
  Logger::startNewRunForTesting();
  testsupport::LogCapture capture;
  Logger::log("[Dictello] App launched");
  EXPECT_EQ(capture.lines(), std::vector<testsupport::LogLine>{});
  EXPECT_EQ(fileLines(),
            std::vector<std::string>{"[2025-01-02T03:04:05Z] [Dictello] App launched"});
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
  // nextOf[t] is the index expected next from thread t; a torn line fails the count of two fields,
  // and a lost or reordered line breaks the sequence.
  std::vector<int> nextOf(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[2025-01-02T03:04:05Z] [Test] thread %d line %d", &t, &i),
              2)
        << line;
    EXPECT_EQ(i, nextOf[t]++);
  }
}

// Starts that join a run whose file is missing (several starts behind a quitting instance
// that never logged) each append their line: none replaces the file another just made.
TEST_F(LoggerTest, ProcessesThatMakeTheFileAtOnceKeepEveryLine) {
  constexpr int kProcesses = 8, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(file());
    // The pipe is a start gate: every child blocks on read until the parent writes, so all of them
    // join the run with the file absent at about the same moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char byte;
        const bool released = ::read(go[0], &byte, 1) == 1;
        Logger::joinCurrentRun();
        if (released) Logger::log("[Test] process %d", p);
        ::_exit(released ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    const std::string bytes(kProcesses, 'x');
    // One byte for each child, so every read returns.
    ASSERT_EQ(::write(go[1], bytes.data(), bytes.size()), kProcesses);
    ::close(go[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Eight lines each round: no child's making of the file emptied a line another had written.
    ASSERT_EQ(fileLines().size(), static_cast<std::size_t>(kProcesses)) << "round " << round;
  }
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LoggerStamp, IsUtcToTheSecond) {
  EXPECT_EQ(Logger::iso8601(0), "1970-01-01T00:00:00Z");
  // The fraction .999 is cut off, not rounded up to the next second.
  EXPECT_EQ(Logger::iso8601(1735787045.999), "2025-01-02T03:04:05Z");
}

}  // namespace
}  // namespace dictello
