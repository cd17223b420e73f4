// The demo as `make run` starts it without a display: it goes through the first launch and a
// dictation on the session's desktop, prints the pasted text and leaves a screenshot of each
// window it names, each the size of that window and showing more than a blank background.
#include "platform/base/Environment.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <sys/wait.h>

namespace {

using testsupport::CommandResult;
using testsupport::runCommand;

// More than one colour: something was drawn, not only the window's background.
bool showsSomething(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 2; y += 3) {
    for (int x = 0; x < image.width() && colours.size() < 2; x += 3)
      colours.insert(image.pixel(x, y));
  }
  return colours.size() > 1;
}

TEST(DemoOnTheDesktop, DictatesIntoTheFieldAndSavesAScreenshotOfEachWindow) {
  const auto demo = platform::environmentValue("DICTELLO_DEMO");
  if (!platform::environmentValue("DICTELLO_SESSION_DIR") || !demo) {
    GTEST_SKIP() << "run under scripts/test-session (DICTELLO_SESSION_DIR) with DICTELLO_DEMO set";
  }
  testsupport::DesktopLock lock;
  testsupport::TempDir shots;

  const CommandResult run = runCommand("'" + *demo + "' --shots '" + shots.path().string() + "'");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_NE(run.output.find("pasted: \"hello world\""), std::string::npos) << run.output;

  struct Shot {
    const char* name;
    int width, height;  // 0: whatever the window's size is
  };
  const Shot expected[] = {
      {"01-onboarding-welcome", 480, 480},
      {"02-onboarding-privacy", 480, 480},
      {"03-onboarding-accessibility", 480, 480},
      {"04-warmup-microphone", 480, 480},
      {"05-warmup-model-choice", 480, 480},
      {"06-warmup-preparation", 480, 480},
      {"07-warmup-try-it", 480, 480},
      {"08-overlay-listening", 0, 0},
      {"09-menu-bar-window", 0, 0},
      {"10-settings-general", 520, 400},
      {"11-settings-models", 520, 400},
      {"12-settings-hotkey", 520, 400},
      {"13-settings-about", 520, 400},
  };
  for (const Shot& shot : expected) {
    SCOPED_TRACE(shot.name);
    const QImage image(
        QString::fromStdString((shots / (std::string(shot.name) + ".png")).string()));
    ASSERT_FALSE(image.isNull());
    if (shot.width > 0) {
      EXPECT_EQ(image.width(), shot.width);
      EXPECT_EQ(image.height(), shot.height);
    } else {
      EXPECT_GT(image.width(), 100);
      EXPECT_GT(image.height(), 40);
    }
    EXPECT_TRUE(showsSomething(image));
  }
}

}  // namespace
