// The paste's fetch on the real X desktop: the user's clipboard comes back once the
// application pasted into has fetched the text, whichever of its X clients or programs
// fetches it; a request that got no text is no fetch; a clipboard manager's fetch does not
// count, also when the manager runs in the application's own line of processes.
//
// The service pastes with the desktop's own pasteboard, keys and focus into fetch-target,
// a window in a process of its own that fetches at its Control+V in the way a case names
// (a helper program it starts, another connection of its own, an XEmbed client inside
// tabbed, another type first). Every wait is for an event (a line the target prints, the
// service's end), with a bound only a broken run reaches.
#include "app/Services/TextInjectionService.hpp"

#include "platform/base/Environment.hpp"
#include "platform/desktop/qt/QtMainQueue.hpp"
#include "platform/desktop/qt/QtPasteboard.hpp"
#include "platform/desktop/x11/X11KeyEventPoster.hpp"
#include "platform/desktop/x11/X11KeyboardFocus.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DesktopEvents.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/TempDir.hpp"

#include <QClipboard>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dictello {
namespace {

using testsupport::processEventsUntil;

// Bounds of real time that only a broken run reaches.
constexpr double kStartBound = 30;
constexpr double kStrokeBound = 30;
constexpr double kEndBound = TextInjectionService::fetchWaitBound + 20;

const std::string kUsersClipboard = "the user's clipboard";
const std::string kNotFetched = "[TextInjection] Paste not fetched";

enum class Manager { none, owner, watcher };
enum class Outcome { fetched, notFetched };

struct Case {
  const char* name;
  std::vector<std::string> targetOptions;
  // The target is a client embedded in tabbed, started by the test (not by tabbed).
  bool insideTabbed = false;
  // A clipboard manager the target starts: it is in the target's own line of processes.
  Manager manager = Manager::none;
  // Dictations the target fetches, and the manager sees, before the one under test.
  int warmUps = 0;
  Outcome outcome = Outcome::fetched;
};

// The lines of a child's output that start with `prefix`, the prefix taken off.
std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

class TextInjectionFetchOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = platform::environmentValue("DISPLAY").value_or("");
    if (display_.empty()) GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
    lock_.emplace();
    testsupport::desktopApplication();
  }

  std::map<std::string, std::string> childEnvironment(const testsupport::TempDir& home) const {
    return {{"DISPLAY", display_},
            {"HOME", home.path().string()},
            {"PATH", platform::environmentValue("PATH").value_or("/usr/bin:/bin")}};
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    testing::LogSandbox sandbox({{"DISPLAY", display_}});
    const auto environment = childEnvironment(home);

    std::unique_ptr<testsupport::ChildProcess> tabbed;
    std::vector<std::string> arguments{"fetch-target"};
    if (c.insideTabbed) {
      tabbed = std::make_unique<testsupport::ChildProcess>(
          "tabbed", std::vector<std::string>{"tabbed", "-g", "400x120+40+80"}, environment,
          home.path());
      ASSERT_TRUE(processEventsUntil(
          [&] { return tabbed->output().find('\n') != std::string::npos; }, kStartBound))
          << tabbed->errorOutput();
      arguments.insert(arguments.end(),
                       {"--into", tabbed->output().substr(0, tabbed->output().find('\n'))});
    }
    arguments.insert(arguments.end(), c.targetOptions.begin(), c.targetOptions.end());
    if (c.manager != Manager::none) {
      arguments.insert(arguments.end(),
                       {"--start-manager", c.manager == Manager::owner ? "owner" : "watcher",
                        "--fetches", std::to_string(c.warmUps)});
    }
    const auto field = home / "field.txt";
    arguments.push_back(field.string());
    testsupport::ChildProcess target(DICTELLO_FETCH_TARGET, arguments, environment, home.path());
    auto said = [&](const std::string& prefix) { return linesStarting(target.output(), prefix); };
    ASSERT_TRUE(processEventsUntil([&] { return !said("window ").empty(); }, kStartBound))
        << target.errorOutput();
    const auto window = std::strtoull(said("window ")[0].c_str(), nullptr, 16);

    platform::QtMainQueue mainQueue;
    platform::QtPasteboard pasteboard;
    platform::X11KeyEventPoster keys;
    platform::X11KeyboardFocus focus(
        {[](platform::FocusWindow) { return false; }, [] { return false; }});
    // The target's top-level window: tabbed's for its client, else its own.
    const platform::FocusWindow topLevel =
        tabbed ? std::strtoull(tabbed->output().c_str(), nullptr, 0) : window;
    ASSERT_TRUE(processEventsUntil([&] { return focus.focusedWindow() == topLevel; }, kStartBound))
        << "the target never had the focus";

    pid_t manager = -1;
    if (c.manager != Manager::none) {
      ASSERT_TRUE(processEventsUntil(
          [&] { return !said("manager pid ").empty() && !said("manager ready").empty(); },
          kStartBound))
          << target.errorOutput();
      manager = static_cast<pid_t>(std::stol(said("manager pid ")[0]));
    }
    QApplication::clipboard()->setText(QString::fromStdString(kUsersClipboard));

    TextInjectionService service(pasteboard, keys, mainQueue, &focus);
    std::string landed;
    for (int stroke = 1; stroke <= c.warmUps + 1; ++stroke) {
      SCOPED_TRACE("dictation " + std::to_string(stroke));
      const bool underTest = stroke == c.warmUps + 1;
      const std::string text = stroke == 1 ? "hello world" : " dictation " + std::to_string(stroke);
      const std::size_t managerFetches = said("manager fetched: ").size();
      // Each manager fetch is put where the case wants it: before the paste, the manager
      // of a warm-up fetches the text while the target waits; after it, the manager of the
      // dictation under test fetches, with the target done.
      const pid_t heldBack = underTest ? manager : target.pid();
      if (manager > 0) ::kill(heldBack, SIGSTOP);
      service.injectText(text.substr(stroke == 1 ? 0 : 1), topLevel);
      if (manager > 0 && !underTest) {
        EXPECT_TRUE(processEventsUntil(
            [&] {
              const auto fetched = said("manager fetched: ");
              return std::find(fetched.begin() + managerFetches, fetched.end(), text) !=
                     fetched.end();
            },
            kStrokeBound))
            << target.output();
        ::kill(heldBack, SIGCONT);
      }
      EXPECT_TRUE(processEventsUntil(
          [&] { return said("stroke ").size() == static_cast<std::size_t>(stroke); }, kStrokeBound))
          << target.output() << target.errorOutput();
      if (manager > 0 && underTest) {
        ::kill(heldBack, SIGCONT);
        EXPECT_TRUE(processEventsUntil(
            [&] { return said("manager fetched: ").size() > managerFetches; }, kStrokeBound))
            << target.output();
      }
      EXPECT_TRUE(processEventsUntil([&] { return !service.isInserting(); }, kEndBound));
      const bool fetched = !underTest || c.outcome == Outcome::fetched;
      if (fetched) landed += text;
      EXPECT_TRUE(
          processEventsUntil([&] { return testsupport::readFile(field) == landed; }, kStartBound))
          << "the field holds \"" << testsupport::readFile(field) << "\"\n"
          << target.output();
      const auto log = sandbox.systemLog.lines();
      const bool toldNotFetched = std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind(kNotFetched, 0) == 0;
      });
      EXPECT_EQ(QApplication::clipboard()->text().toStdString(), fetched ? kUsersClipboard : text);
      EXPECT_EQ(toldNotFetched, !fetched) << ::testing::PrintToString(log);
      // The manager has the restored clipboard before the next dictation.
      if (manager > 0 && !underTest) {
        EXPECT_TRUE(processEventsUntil(
            [&] {
              const auto lines = said("manager fetched: ");
              return !lines.empty() && lines.back() == kUsersClipboard;
            },
            kStrokeBound))
            << target.output();
      }
      if (HasFailure()) return;
    }
  }

  std::string display_;
  std::optional<testsupport::DesktopLock> lock_;
};

TEST_F(TextInjectionFetchOnTheDesktop, TheFetchCountsFromAnyClientOrProgramOfTheTarget) {
  const Case cases[] = {
      {"its own connection", {}},
      {"a second connection of its process", {"--fetch-with", "second-connection"}},
      {"xclip -o started at Control+V", {"--fetch-with", "xclip"}},
      {"xsel -b -o started at Control+V", {"--fetch-with", "xsel"}},
      {"a client inside tabbed, which has the focus", {}, true},
  };
  for (const Case& c : cases) {
    run(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TextInjectionFetchOnTheDesktop, OnlyARequestAnsweredWithTheTextCounts) {
  const Case cases[] = {
      {"image/png first, UTF8_STRING a second later", {"--ask-first", "image/png"}},
      {"text/html first, UTF8_STRING a second later", {"--ask-first", "text/html"}},
      {"text/plain;charset=utf-8", {"--type", "text/plain;charset=utf-8"}},
  };
  for (const Case& c : cases) {
    run(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TextInjectionFetchOnTheDesktop, AClipboardManagerStartedByTheTargetDoesNotCount) {
  const Case cases[] = {
      {"the owner of CLIPBOARD_MANAGER", {}, false, Manager::owner, 0, Outcome::notFetched},
      {"a client that fetches at every change of owner",
       {},
       false,
       Manager::watcher,
       1,
       Outcome::notFetched},
  };
  for (const Case& c : cases) {
    run(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace dictello
