/*
 * Tests the file-backed settings store. The default file lives under XDG_CONFIG_HOME, or else
 * under HOME/.config. Every write is in the file before the setter returns, so a second store on
 * the same file reads it back. A file that cannot be written logs one line with its path, and the
 * values stay readable in memory.
 */
#include "platform/desktop/qt/QtUserDefaults.hpp"

#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>
#include <string>

namespace {

using platform::Bytes;
using platform::QtUserDefaults;

TEST(QtUserDefaultsTest, TheFileFollowsXdgConfigHomeAndFallsBackToHomeConfig) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* file;
  };
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute. An empty value or the
  // relative "cfg" falls back to /home/u/.config.
  const Case cases[] = {
      {"XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}},
       "/x/config/Dictello/Dictello.conf"},
      {"unset", {{"HOME", "/home/u"}}, "/home/u/.config/Dictello/Dictello.conf"},
      {"empty",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/Dictello/Dictello.conf"},
      {"relative",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
       "/home/u/.config/Dictello/Dictello.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment environment(c.environment);
    EXPECT_EQ(QtUserDefaults::defaultFile(), c.file);
  }
}

// Every write is in the file when it returns: a second store on the same file (a new
// process after a relaunch) reads each value back as it was written.
TEST(QtUserDefaultsTest, WritesGoThroughToTheFileAtOnce) {
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment(
      std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.path().string()}});
  QtUserDefaults writer;
  writer.setBool("isOnboardingComplete", true);
  // 1234567890123 does not fit in 32 bits, so this checks that 64-bit integers survive the file.
  writer.setInteger("totalWords", 1234567890123);
  writer.setInteger("hotkeyKeyCode", 62);
  writer.setDouble("volume", 0.25);
  writer.setString("activeAsrModel", "parakeet-v3");
  // Text with commas and a leading @ must come back as the same text, not as some other kind.
  writer.setString("withComma", "a, b, c");
  writer.setString("looksLikeAFlag", "@Invalid()");
  writer.setData("blob", Bytes{0, 1, 255, '\n'});
  writer.setString("onboardingResumeStep", "2");
  // A key that is written and then removed must be absent from the file too.
  writer.remove("onboardingResumeStep");

  // The raw file is read before any second store exists, so the value must already be on disk as
  // plain key=value text.
  EXPECT_NE(testsupport::readFile(home / "Dictello/Dictello.conf").find("hotkeyKeyCode=62"),
            std::string::npos);
  QtUserDefaults reader;
  EXPECT_TRUE(reader.boolean("isOnboardingComplete"));
  EXPECT_EQ(reader.integer("totalWords"), 1234567890123);
  EXPECT_EQ(reader.integer("hotkeyKeyCode"), 62);
  EXPECT_EQ(reader.doubleValue("volume"), 0.25);
  EXPECT_EQ(reader.string("activeAsrModel"), "parakeet-v3");
  EXPECT_EQ(reader.string("withComma"), "a, b, c");
  EXPECT_EQ(reader.string("looksLikeAFlag"), "@Invalid()");
  EXPECT_EQ(reader.data("blob"), (Bytes{0, 1, 255, '\n'}));
  EXPECT_FALSE(reader.contains("onboardingResumeStep"));
  EXPECT_FALSE(reader.contains("neverWritten"));
}

// A settings file that cannot be written is told to the log once, with its path; the values
// written stay readable for the rest of the run. A file that can be written logs nothing.
TEST(QtUserDefaultsTest, AFileThatCannotBeWrittenIsLoggedWithItsPath) {
  testsupport::TempDir home;
  // A regular file sits where the Dictello folder would go, so the settings file under it can
  // never be created.
  testsupport::writeFile(home / "not-a-folder", "a file where the folder would go");
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::vector<std::string> lines;
  };
  const std::string blocked = (home / "not-a-folder" / "Dictello.conf").string();
  const Case cases[] = {
      {"writable", home / "Dictello" / "Dictello.conf", {}},
      {"its folder is a file",
       blocked,
       {"Could not save the settings file " + blocked +
        " (it or its folder cannot be written): the change to hotkeyKeyCode and any later one "
        "hold only until the application quits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    QtUserDefaults defaults(c.file, [&](const std::string& line) { lines.push_back(line); });
    defaults.setInteger("hotkeyKeyCode", 62);
    defaults.setBool("launchAtLogin", true);
    defaults.remove("launchAtLogin");
    EXPECT_EQ(lines, c.lines);
    // The failed write still holds in memory for the rest of the run.
    EXPECT_EQ(defaults.integer("hotkeyKeyCode"), 62);
  }
}

}  // namespace
