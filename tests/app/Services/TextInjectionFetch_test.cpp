// When the user's clipboard comes back on a desktop that tells who fetched the text: once
// the application pasted into has fetched it, and no sooner than the restore delay after
// the paste. Other applications' fetches (a clipboard manager's, as it copies each new
// contents) do not count, nor do fetches before the paste. An application that has not
// fetched within the bound gets the text: it stays on the clipboard, the log saying so.
#include "app/Services/TextInjectionService.hpp"

#include "platform/desktop/fake/FakeKeyboardFocus.hpp"
#include "platform/desktop/fake/FakePasteboard.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/RecordingKeyEventPoster.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dictello {
namespace {

constexpr platform::FocusWindow kTarget = 42;    // the user's text field
constexpr platform::FocusWindow kFetching = 43;  // the window the target's application fetches from
constexpr platform::FocusWindow kManager = 60;   // a clipboard manager's window

// The paste is posted at 0.1.
struct Rig : testing::LogSandbox {
  Rig() {
    pasteboard.reportFetches();
    pasteboard.sameApplicationAs(kFetching, kTarget);
    pasteboard.copyText("the user's own");
    focus.focused = kTarget;
    service.setOnFinished([this] { finished.push_back(clock.uptime()); });
  }
  // `window` fetches the text at `at`.
  void fetchAt(double at, platform::FocusWindow window) {
    mainQueue.asyncAfter(at - clock.uptime(), [this, window] { pasteboard.fetch(window); });
  }
  std::string board() const { return pasteboard.plainText().value_or(""); }

  platform::ManualMainQueue mainQueue{clock};
  platform::FakePasteboard pasteboard;
  platform::RecordingKeyEventPoster keys{clock};
  platform::FakeKeyboardFocus focus;
  TextInjectionService service{pasteboard, keys, mainQueue, &focus};
  std::vector<double> finished;
};

TEST(TextInjectionFetch, TheClipboardComesBackOnceTheTargetFetchedTheText) {
  const std::string notFetched =
      "[TextInjection] Paste not fetched: the application pasted into did not fetch the text "
      "within 5 s; the text stays on the clipboard, and what it held before is not put back";
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::function<void(Rig&)>>> steps;
    std::optional<double> restoredAt;  // none: the text stays
    double finishedAt;
    std::size_t strokes = 1;
  };
  auto fetch = [](platform::FocusWindow window) {
    return [window](Rig& t) { t.pasteboard.fetch(window); };
  };
  const Case cases[] = {
      {"fetched before the restore delay: at the delay", {{0.3, fetch(kFetching)}}, 0.6, 0.6},
      {"fetched after the restore delay: at the fetch", {{0.8, fetch(kFetching)}}, 0.8, 0.8},
      {"fetched from the target window itself", {{1.2, fetch(kTarget)}}, 1.2, 1.2},
      {"a clipboard manager's fetch before the paste does not count",
       {{0.01, fetch(kManager)}, {1.5, fetch(kFetching)}},
       1.5,
       1.5},
      {"a clipboard manager's fetch after the paste does not count",
       {{0.01, fetch(kManager)}, {0.3, fetch(kManager)}, {2.0, fetch(kFetching)}},
       2.0,
       2.0},
      {"the target's fetch before the paste does not count",
       {{0.05, fetch(kFetching)}, {1.0, fetch(kFetching)}},
       1.0,
       1.0},
      {"fetched just within the bound", {{5.09, fetch(kFetching)}}, 5.09, 5.09},
      {"no fetch within the bound: the text stays",
       {{0.01, fetch(kManager)}, {0.3, fetch(kManager)}, {5.2, fetch(kFetching)}},
       std::nullopt,
       5.1},
      {"a second dictation during the wait: it goes at the first's fetch, the clipboard comes "
       "back at its own",
       {{1.0, [](Rig& t) { t.service.injectText("again"); }},
        {1.3, fetch(kFetching)},
        {2.0, fetch(kFetching)}},
       2.0,
       2.0,
       2},
      {"something copied during the wait stays, and the wait ends at the delay",
       {{0.3, [](Rig& t) { t.pasteboard.copyText("copied meanwhile"); }}},
       std::nullopt,
       0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.service.injectText("hello");
    for (const auto& [at, step] : c.steps) {
      t.mainQueue.asyncAfter(at, [&t, step = step] { step(t); });
    }
    const std::string pastedText = c.strokes == 1 ? "hello" : " again";
    if (c.restoredAt) {
      t.mainQueue.advanceTo(*c.restoredAt - 0.001);
      EXPECT_EQ(t.board(), pastedText);
      t.mainQueue.advanceTo(*c.restoredAt);
      EXPECT_EQ(t.board(), "the user's own");
    }
    t.mainQueue.advanceTo(10.0);
    EXPECT_EQ(t.keys.strokes().size(), c.strokes);
    EXPECT_EQ(t.finished, std::vector<double>{c.finishedAt});
    EXPECT_FALSE(t.service.isInserting());
    const bool left = !c.restoredAt && t.board() == "hello";
    if (c.restoredAt) {
      EXPECT_EQ(t.board(), "the user's own");
    } else if (left) {
      EXPECT_EQ(t.systemLog.lines(), std::vector<std::string>{notFetched});
    } else {
      EXPECT_EQ(t.board(), "copied meanwhile");
    }
    if (!left) {
      EXPECT_TRUE(t.systemLog.lines().empty());
    }
  }
}

// At the end of the application a paste already posted keeps its restore: the quit waits
// for the target's fetch, and the clipboard comes back after it.
TEST(TextInjectionFetch, AQuitAfterThePasteWaitsForTheFetch) {
  Rig t;
  t.service.injectText("hello");
  t.fetchAt(0.9, kFetching);
  t.mainQueue.advanceTo(0.3);
  EXPECT_TRUE(t.service.giveBackForQuit());
  t.mainQueue.advanceTo(0.899);
  EXPECT_EQ(t.board(), "hello");
  t.mainQueue.advanceTo(2.0);
  EXPECT_EQ(t.board(), "the user's own");
  EXPECT_EQ(t.finished, std::vector<double>{0.9});
}

// Dictations in a row into a target that handles each Control+V 0.7 s after it came, as a
// busy application does: each stroke gets its own text, since a text goes on the clipboard
// only once the one before it has been fetched (or its fetch wait is over). One fetch counts
// for one stroke, the oldest first: a stroke the target loses leaves its text on the
// clipboard, and the log says so.
TEST(TextInjectionFetch, DictationsInARowEachReachATargetThatFetchesLate) {
  const std::string notFetched = "[TextInjection] Paste not fetched: ";
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::string>> dictations;
    std::set<std::size_t> lostStrokes;  // the strokes the target never handles, from 0
    std::vector<std::string> received;  // what the target's fetches got, in order
    std::string board;                  // at the end
    std::size_t notFetchedLines;
    double finishedAt;
  } cases[] = {
      {"two", {{0, "first"}, {0.3, "second"}}, {}, {"first", " second"}, "the user's own", 0, 1.6},
      {"three",
       {{0, "first"}, {0.3, "second"}, {0.6, "third"}},
       {},
       {"first", " second", " third"},
       "the user's own",
       0,
       2.4},
      {"the second stroke lost: its text stays",
       {{0, "first"}, {0.3, "second"}},
       {1},
       {"first"},
       " second",
       1,
       5.9},
      {"the first stroke lost: the second text goes at its bound, and gives it back after",
       {{0, "first"}, {0.3, "second"}},
       {0},
       {" second"},
       "first",
       1,
       5.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    std::vector<std::string> received;
    std::size_t strokes = 0;
    t.keys.setOnStroke([&](const auto&) {
      if (c.lostStrokes.count(strokes++) > 0) return;
      t.mainQueue.asyncAfter(0.7, [&] {
        received.push_back(t.board());
        t.pasteboard.fetch(kFetching);
      });
    });
    for (const auto& [at, text] : c.dictations) {
      t.mainQueue.asyncAfter(at, [&t, text = text] { t.service.injectText(text); });
    }
    t.mainQueue.advanceTo(20.0);
    EXPECT_EQ(strokes, c.dictations.size());
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(t.board(), c.board);
    const auto lines = t.systemLog.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.rfind(notFetched, 0) == 0; }),
        static_cast<std::ptrdiff_t>(c.notFetchedLines))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.size(), c.notFetchedLines) << ::testing::PrintToString(lines);
    ASSERT_EQ(t.finished.size(), 1u);
    EXPECT_NEAR(t.finished[0], c.finishedAt, 1e-9);
  }
}

// At the end of the application (the service destroyed, or the clipboard given back for a
// process that ends at once), a posted text that its target has not fetched yet stays on the
// clipboard, as it does once the fetch wait is over: the old contents put back over it would
// be what the target pastes. A text already fetched gives the clipboard back.
TEST(TextInjectionFetch, AtTheEndATextNotFetchedYetStaysOnTheClipboard) {
  const std::string notFetched =
      "[TextInjection] Paste not fetched: the application pasted into had not fetched the text "
      "when Dictello quit; the text stays on the clipboard, and what it held before is not put "
      "back";
  struct Case {
    const char* name;
    bool fetched;    // at 0.2, after the paste at 0.1; the end comes at 0.3
    bool destroyed;  // or restorePendingPasteboard
    std::string board;
  } cases[] = {
      {"destroyed before the fetch", false, true, "hello"},
      {"given back before the fetch", false, false, "hello"},
      {"destroyed after the fetch", true, true, "the user's own"},
      {"given back after the fetch", true, false, "the user's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogSandbox log;
    platform::ManualMainQueue mainQueue{log.clock};
    platform::FakePasteboard pasteboard;
    platform::RecordingKeyEventPoster keys{log.clock};
    platform::FakeKeyboardFocus focus;
    pasteboard.reportFetches();
    pasteboard.copyText("the user's own");
    focus.focused = kTarget;
    auto service = std::make_unique<TextInjectionService>(pasteboard, keys, mainQueue, &focus);
    service->injectText("hello");
    if (c.fetched) mainQueue.asyncAfter(0.2, [&] { pasteboard.fetch(kTarget); });
    mainQueue.advanceTo(0.3);
    if (c.destroyed) {
      service.reset();
    } else {
      service->restorePendingPasteboard();
    }
    mainQueue.advanceTo(10.0);
    EXPECT_EQ(keys.strokes().size(), 1u);
    EXPECT_EQ(pasteboard.plainText(), c.board);
    EXPECT_EQ(log.systemLog.lines(),
              c.fetched ? std::vector<std::string>{} : std::vector<std::string>{notFetched});
  }
}

}  // namespace
}  // namespace dictello
