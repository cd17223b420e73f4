// The tests never reach the user's home. Inside scripts/test-session everything runs in a
// temporary home (HOME and the XDG_* folders), and the tests that log run in a home of
// their own even when started by hand: a home filled before a run holds the same files,
// byte for byte, after it.
#include "platform/base/Environment.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* const kHomeVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                      "XDG_STATE_HOME"};

// Every file and folder under root with the file's bytes (a folder as "<folder>").
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    entries[name] = entry.is_directory() ? "<folder>" : testsupport::readFile(entry.path());
  }
  return entries;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

bool inSession() {
  return platform::environmentValue("DICTELLO_SESSION_DIR").has_value();
}

TEST(TestSession, RunsEverythingInATemporaryHome) {
  if (!inSession()) {
    GTEST_SKIP() << "run under scripts/test-session";
  }
  const std::string session = *platform::environmentValue("DICTELLO_SESSION_DIR");
  const std::string home = platform::environmentValue("HOME").value_or("");
  ASSERT_EQ(home.rfind(session + "/", 0), 0u) << home;
  if (const passwd* user = getpwuid(getuid())) {
    EXPECT_NE(home, user->pw_dir);
  }
  for (const char* name : kHomeVariables) {
    SCOPED_TRACE(name);
    const std::string folder = platform::environmentValue(name).value_or("");
    EXPECT_EQ(folder.rfind(home + "/", 0), 0u) << folder;
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

TEST(TestSession, AHomeARunStartsInIsByteForByteTheSameAfterIt) {
  if (!inSession()) {
    GTEST_SKIP() << "run under scripts/test-session";
  }
  // What a program in the session would write where the default folders are.
  const std::string writesEverywhere =
      "sh -c 'printf \"a new line\\n\" >> \"$HOME/.dictello.log\""
      " && mkdir -p \"${XDG_CONFIG_HOME:-$HOME/.config}/Dictello\""
      " && printf \"[General]\\n\" > \"${XDG_CONFIG_HOME:-$HOME/.config}/Dictello/Dictello.conf\""
      " && mkdir -p \"${XDG_DATA_HOME:-$HOME/.local/share}/Korvane/Models\""
      " \"${XDG_CACHE_HOME:-$HOME/.cache}/dictello\" "
      "\"${XDG_STATE_HOME:-$HOME/.local/state}/dictello\"'";
  struct Case {
    std::string name;
    std::string command;
  };
  std::vector<Case> cases{
      {"a command in the test session", "'" DICTELLO_TEST_SESSION "' " + writesEverywhere}};
  for (const std::string& program : split(DICTELLO_LOGGING_TESTS)) {
    cases.push_back({fs::path(program).filename().string(), "'" + program + "'"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    testsupport::writeFile(home / ".dictello.log", "[2025-01-02T03:04:05Z] a line from before\n");
    testsupport::writeFile(home / ".config/Dictello/Dictello.conf",
                           "[General]\nisOnboardingComplete=true\n");
    const auto before = snapshot(home.path());

    std::string command = "env";
    for (const char* name : kHomeVariables) command += std::string(" -u ") + name;
    command += " -u DICTELLO_SESSION_DIR -u DISPLAY QT_QPA_PLATFORM=offscreen HOME='" +
               home.path().string() + "' " + c.command;
    const testsupport::CommandResult run = testsupport::runCommand(command);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_EQ(snapshot(home.path()), before);
  }
}

// Sessions started at the same moment (two CTest runs, say) each get a server of their own:
// a display shared between them breaks the other's connections when the first one ends.
TEST(TestSession, SessionsStartedTogetherEachGetADisplayOfTheirOwn) {
  if (!inSession()) {
    GTEST_SKIP() << "run under scripts/test-session";
  }
  testsupport::TempDir out;
  constexpr int kSessions = 4;
  // Each session outlives the others' start, then reports its display and whether it answers.
  testsupport::writeFile(out / "report.sh",
                         "sleep 1\n"
                         "if xdpyinfo >/dev/null 2>&1; then state=answers; else state=silent; fi\n"
                         "printf '%s %s\\n' \"$DISPLAY\" \"$state\" > \"$1\"\n");
  std::string command = "cd '" + out.path().string() + "' && for i in";
  for (int i = 0; i < kSessions; ++i) command += " " + std::to_string(i);
  command += "; do '" DICTELLO_TEST_SESSION "' sh report.sh \"$i\" & done; wait";
  const testsupport::CommandResult run = testsupport::runCommand(command);
  std::set<std::string> displays;
  for (int i = 0; i < kSessions; ++i) {
    const std::string line = testsupport::readFile(out / std::to_string(i));
    SCOPED_TRACE(line);
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(line.substr(space + 1), "answers\n");
    displays.insert(line.substr(0, space));
  }
  EXPECT_EQ(displays.size(), static_cast<size_t>(kSessions));
}

}  // namespace
