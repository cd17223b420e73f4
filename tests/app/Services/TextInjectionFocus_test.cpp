// Where a paste goes: only into the window the dictation was spoken into, never into one
// of the application's own nor into another application the user went on to. The focus
// is asked back when one of ours took it or none has it, never from another application;
// the paste waits while a menu of ours holds the keyboard, and where the focus cannot be
// had the text stays on the clipboard (the user's contents are not put back over it), the
// log saying why and the owner told.
#include "app/Services/TextInjectionService.hpp"

#include "platform/desktop/fake/FakeKeyboardFocus.hpp"
#include "platform/desktop/fake/FakePasteboard.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/RecordingKeyEventPoster.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dictello {
namespace {

constexpr platform::FocusWindow kTarget = 42;  // the user's text field
constexpr platform::FocusWindow kOurs = 7;     // a window of ours, clicked meanwhile
constexpr platform::FocusWindow kOther = 9;    // another application's window

struct Rig : testing::LogSandbox {
  Rig() {
    focus.own = {kOurs};
    keys.setOnStroke([this](const auto& stroke) {
      pasted.push_back({pasteboard.plainText().value_or(""), focus.focused, stroke.uptime});
    });
    pasteboard.copyText("the user's own");
  }
  struct Paste {
    std::string text;
    platform::FocusWindow into;
    double at;
    friend bool operator==(const Paste&, const Paste&) = default;
  };
  platform::ManualMainQueue mainQueue{clock};
  platform::FakePasteboard pasteboard;
  platform::RecordingKeyEventPoster keys{clock};
  platform::FakeKeyboardFocus focus;
  TextInjectionService service{pasteboard, keys, mainQueue, &focus};
  std::vector<Paste> pasted;
};

TEST(TextInjectionFocus, ThePasteGoesOnlyToTheWindowTheDictationWasSpokenInto) {
  const std::string notPosted = "[TextInjection] Paste not posted: ";
  const std::string stays = "; the text stays on the clipboard";
  const std::string elsewhere =
      "the focus is on another application's window and did not come back to the window the "
      "dictation was spoken into within 1 s";
  struct Case {
    const char* name;
    platform::FocusWindow target;
    std::function<void(Rig&)> before;  // the desktop as the insertion starts
    std::vector<std::pair<double, std::function<void(Rig&)>>> steps;
    std::optional<double> pastedAt;  // into kTarget (into kOther for the last case)
    std::size_t requests;            // for kTarget: asked again every 0.2 s while it has not come
    std::string logged;              // the reason, when the text stays on the clipboard
  } cases[] = {
      {"the focus never left", kTarget, [](Rig& t) { t.focus.focused = kTarget; }, {}, 0.1, 0, {}},
      {"one of our windows was clicked: the focus is asked back",
       kTarget,
       [](Rig& t) { t.focus.focused = kOurs; },
       {},
       0.12,
       1,
       {}},
      {"another application has it: the focus stays there",
       kTarget,
       [](Rig& t) { t.focus.focused = kOther; },
       {},
       std::nullopt,
       0,
       elsewhere},
      {"another application has it, and the user comes back by themselves",
       kTarget,
       [](Rig& t) { t.focus.focused = kOther; },
       {{0.6, [](Rig& t) { t.focus.focused = kTarget; }}},
       0.6,
       0,
       {}},
      {"one of our windows was clicked, then another application",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kOurs;
         t.focus.ignoresRequests = true;
       },
       {{0.35, [](Rig& t) { t.focus.focused = kOther; }}},
       std::nullopt,
       2,
       elsewhere},
      {"another application has it, then one of our windows is clicked",
       kTarget,
       [](Rig& t) { t.focus.focused = kOther; },
       {{0.45, [](Rig& t) { t.focus.focused = kOurs; }}},
       0.52,
       1,
       {}},
      {"nothing has it: the focus is asked back",
       kTarget,
       [](Rig& t) { t.focus.focused = platform::kNoWindow; },
       {},
       0.12,
       1,
       {}},
      {"the focus comes back late, within the bound",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kOurs;
         t.focus.ignoresRequests = true;
       },
       {{0.8, [](Rig& t) { t.focus.focused = kTarget; }}},
       0.8,
       4,
       {}},
      {"the focus never comes back",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kOurs;
         t.focus.ignoresRequests = true;
       },
       {},
       std::nullopt,
       6,
       "the focus did not come back to the window the dictation was spoken into within 1 s"},
      {"the window was closed",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kOurs;
         t.focus.refusals = {{kTarget, platform::FocusRequest::windowGone}};
       },
       {},
       std::nullopt,
       1,
       "the window the dictation was spoken into is gone"},
      {"the window was minimised",
       kTarget,
       [](Rig& t) {
         t.focus.focused = platform::kNoWindow;
         t.focus.refusals = {{kTarget, platform::FocusRequest::windowMinimised}};
       },
       {},
       std::nullopt,
       1,
       "the window the dictation was spoken into is minimised"},
      {"the user went to another virtual desktop",
       kTarget,
       [](Rig& t) {
         t.focus.focused = platform::kNoWindow;
         t.focus.refusals = {{kTarget, platform::FocusRequest::windowOnAnotherDesktop}};
       },
       {},
       std::nullopt,
       1,
       "the window the dictation was spoken into is on another virtual desktop"},
      {"the window was withdrawn",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kOurs;
         t.focus.refusals = {{kTarget, platform::FocusRequest::windowNotShown}};
       },
       {},
       std::nullopt,
       1,
       "the window the dictation was spoken into is not shown"},
      {"our menu holds the keyboard until it closes",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kTarget;
         t.focus.menuOpen = true;
       },
       {{1.5, [](Rig& t) { t.focus.menuOpen = false; }}},
       1.5,
       0,
       {}},
      {"our menu closes onto our window",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kTarget;
         t.focus.menuOpen = true;
       },
       {{1.5,
         [](Rig& t) {
           t.focus.menuOpen = false;
           t.focus.focused = kOurs;
         }}},
       1.52,
       1,
       {}},
      {"another client holds the keyboard until it lets go",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kTarget;
         t.focus.heldElsewhere = true;
       },
       {{1.5, [](Rig& t) { t.focus.heldElsewhere = false; }}},
       1.5,
       0,
       {}},
      {"another client holds the keyboard past the bound",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kTarget;
         t.focus.heldElsewhere = true;
       },
       {},
       std::nullopt,
       0,
       "a menu of Dictello's or another application held the keyboard for 5 s"},
      {"our menu stays open past the bound",
       kTarget,
       [](Rig& t) {
         t.focus.focused = kTarget;
         t.focus.menuOpen = true;
       },
       {},
       std::nullopt,
       0,
       "a menu of Dictello's or another application held the keyboard for 5 s"},
      {"no other window had the focus, and ours has it",
       platform::kNoWindow,
       [](Rig& t) { t.focus.focused = kOurs; },
       {},
       std::nullopt,
       0,
       "the focus is on Dictello's window, and no other window had it when the dictation "
       "ended"},
      {"no other window had the focus, and another has it now",
       platform::kNoWindow,
       [](Rig& t) { t.focus.focused = kOther; },
       {},
       0.1,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    c.before(t);
    std::optional<double> finished;
    t.service.setOnFinished([&] { finished = t.clock.uptime(); });
    int leftOnClipboard = 0;
    t.service.setOnLeftOnClipboard([&] { ++leftOnClipboard; });
    t.service.injectText("hello", c.target);
    for (const auto& [at, action] : c.steps) {
      t.mainQueue.advanceTo(at);
      action(t);
    }
    t.mainQueue.advanceTo(10.0);
    EXPECT_EQ(t.focus.requests, std::vector<platform::FocusWindow>(c.requests, kTarget));
    ASSERT_TRUE(finished);
    EXPECT_FALSE(t.service.isInserting());
    EXPECT_EQ(leftOnClipboard, c.pastedAt ? 0 : 1);
    if (c.pastedAt) {
      const auto into = c.target == platform::kNoWindow ? kOther : kTarget;
      ASSERT_EQ(t.pasted.size(), 1u);
      EXPECT_EQ(t.pasted[0].text, "hello");
      EXPECT_EQ(t.pasted[0].into, into);
      EXPECT_NEAR(t.pasted[0].at, *c.pastedAt, 1e-9);
      EXPECT_NEAR(*finished, *c.pastedAt + TextInjectionService::restoreDelay, 1e-9);
      EXPECT_EQ(t.pasteboard.plainText(), "the user's own");
      EXPECT_TRUE(t.systemLog.lines().empty());
    } else {
      EXPECT_TRUE(t.pasted.empty());
      EXPECT_EQ(t.pasteboard.plainText(), "hello");
      EXPECT_EQ(t.systemLog.lines(), std::vector<std::string>{notPosted + c.logged + stays});
    }
  }
}

// Whether another client holds the keyboard is asked only when the stroke would go: the
// probe takes the keyboard for an instant, and the user may be typing into another
// application meanwhile.
TEST(TextInjectionFocus, TheKeyboardIsProbedOnlyWhenThePasteWouldGo) {
  Rig t;
  t.focus.focused = kOther;
  t.service.injectText("hello", kTarget);
  t.mainQueue.advanceTo(0.6);
  EXPECT_EQ(t.focus.heldElsewhereAsked, 0);
  t.focus.focused = kTarget;
  t.mainQueue.advanceTo(3.0);
  EXPECT_EQ(t.focus.heldElsewhereAsked, 1);
  ASSERT_EQ(t.pasted.size(), 1u);
  EXPECT_EQ(t.pasted[0].into, kTarget);
}

// A quit that cannot wait any longer ends a paste still waiting for the focus: the
// user's clipboard comes back, and nothing is pasted afterwards.
TEST(TextInjectionFocus, ARestoreCutShortEndsAPasteWaitingForTheFocus) {
  Rig t;
  t.focus.focused = kOurs;
  t.focus.ignoresRequests = true;
  t.service.injectText("hello", kTarget);
  t.mainQueue.advanceTo(0.5);
  EXPECT_TRUE(t.service.isInserting());
  t.service.restorePendingPasteboard();
  EXPECT_EQ(t.pasteboard.plainText(), "the user's own");
  t.focus.focused = kTarget;
  t.mainQueue.advanceTo(3.0);
  EXPECT_TRUE(t.pasted.empty());
  EXPECT_FALSE(t.service.isInserting());
}

// A click already on its way takes the focus as the stroke is posted: the stroke may have
// gone into our window, so the text stays on the clipboard rather than being given back.
TEST(TextInjectionFocus, AFocusTakenByUsAsThePasteIsPostedLeavesTheTextOnTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> duringStroke;
  } cases[] = {
      {"our window takes the focus", [](Rig& t) { t.focus.focused = kOurs; }},
      {"our menu opens", [](Rig& t) { t.focus.menuOpen = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.focus.focused = kTarget;
    t.keys.setOnStroke([&](const auto&) { c.duringStroke(t); });
    bool finished = false;
    t.service.setOnFinished([&] { finished = true; });
    int leftOnClipboard = 0;
    t.service.setOnLeftOnClipboard([&] { ++leftOnClipboard; });
    t.service.injectText("hello", kTarget);
    t.mainQueue.advanceTo(3.0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(leftOnClipboard, 1);
    EXPECT_FALSE(t.service.isInserting());
    EXPECT_EQ(t.pasteboard.plainText(), "hello");
    EXPECT_EQ(t.systemLog.lines(),
              std::vector<std::string>{"[TextInjection] The focus moved to Dictello as the paste "
                                       "was posted; the text stays on the clipboard"});
  }
}

}  // namespace
}  // namespace dictello
