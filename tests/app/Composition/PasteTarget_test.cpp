// The pipeline on the fake desktop: a dictation's text goes to the window that had the
// keyboard focus when its key came up, whichever of our windows the user clicked after
// (or as the key came up), with a Quit clicked there or not; the user's clipboard comes
// back. A dictation spoken while one of our windows had the focus throughout pastes
// nowhere: its text stays on the clipboard.
#include "app/Composition/AppDelegate.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakeDesktop.hpp"
#include "tests/app/PipelineRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace dictello {
namespace {

namespace mac = platform::mac;
using testing::Pipeline;

constexpr platform::FocusWindow kTarget = 42;
constexpr platform::FocusWindow kOurs = 7;

// The pipeline launched with `focused` holding the focus, kOurs being our window.
void launchWithTheFocusOn(Pipeline& p, platform::FocusWindow focused) {
  p.desktop.keyboardFocus.own = {kOurs};
  p.desktop.keyboardFocus.focused = focused;
  p.desktop.audioInput.setFormat({16000, 1});
  p.launch(true);
}

TEST(PasteTarget, TheTextGoesWhereTheUserWasTypingWhicheverOfOurWindowsWasClicked) {
  // The key goes down at 1.0 and comes up at 2.0; the text is on the clipboard at 2.05
  // and pasted from 2.15 on.
  struct Case {
    const char* name;
    double clickedAt;  // when a window of ours takes the focus; 2.0: as the key comes up
    bool quit;         // the click is on Quit
  };
  const Case cases[] = {
      {"while the key is held", 1.5, false},
      {"as the key comes up", 2.0, false},
      {"as the key comes up, on Quit", 2.0, true},
      {"during the recognition, on Quit", 2.001, true},
      {"between the result and the insertion", 2.02, false},
      {"between the insertion and the paste", 2.1, false},
      {"between the insertion and the paste, on Quit", 2.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    launchWithTheFocusOn(p, kTarget);
    auto& focus = p.desktop.keyboardFocus;
    std::vector<std::pair<std::string, platform::FocusWindow>> pasted;
    p.desktop.keyEventPoster.setOnStroke([&](const auto&) {
      pasted.emplace_back(p.desktop.pasteboard.plainText().value_or(""), focus.focused);
    });
    std::optional<std::string> clipboardAtQuit;
    auto quit = [&] {
      if (!c.quit) return;
      p.delegate->quitAfterDictation([&] { clipboardAtQuit = p.desktop.pasteboard.plainText(); });
    };
    auto click = [&] {
      focus.focused = kOurs;
      quit();
    };
    p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    p.at(1.25, [&] { p.feed(8000); });
    if (c.clickedAt < 2.0) p.at(c.clickedAt, click);
    p.desktop.mainQueue.advanceTo(2.0);
    // The click takes the focus before the application has seen the key come up.
    if (c.clickedAt == 2.0) focus.focused = kOurs;
    p.desktop.modifierTap.release(mac::kRightOption);
    p.desktop.mainQueue.runUntilIdle();
    if (c.clickedAt == 2.0) quit();
    const bool duringRecognition = c.clickedAt > 2.0 && c.clickedAt < 2.01;
    if (duringRecognition) {
      // The recognition is still on the pool.
      p.desktop.mainQueue.advanceTo(c.clickedAt);
      click();
    }
    p.desktop.settle();
    if (c.clickedAt >= 2.01) p.at(c.clickedAt, click);
    p.at(5.0);

    EXPECT_EQ(
        pasted,
        (std::vector<std::pair<std::string, platform::FocusWindow>>{{"hello world", kTarget}}));
    EXPECT_EQ(focus.requests, std::vector<platform::FocusWindow>{kTarget});
    EXPECT_EQ(p.desktop.pasteboard.plainText(), "the user's own");
    if (c.quit) {
      EXPECT_EQ(clipboardAtQuit, "the user's own");
    }
  }
}

TEST(PasteTarget, ADictationSpokenIntoOurOwnWindowStaysOnTheClipboard) {
  Pipeline p;
  launchWithTheFocusOn(p, kOurs);
  auto& focus = p.desktop.keyboardFocus;
  p.dictate(1.0, 2.0, 8000);
  p.at(5.0);
  EXPECT_TRUE(p.desktop.keyEventPoster.strokes().empty());
  EXPECT_TRUE(focus.requests.empty());
  EXPECT_EQ(p.desktop.pasteboard.plainText(), "hello world");
  auto lines = p.linesFrom(0);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[TextInjection] Paste not posted: the focus is on Dictello's window, and "
                      "no other window had it when the dictation ended; the text stays on the "
                      "clipboard"),
            lines.end());
}

// The user goes on to another application while the text is recognised: the focus stays
// theirs, nothing is typed anywhere, the text is on the clipboard, and the overlay says
// so. Coming back to the field by themselves within the bound pastes there.
TEST(PasteTarget, AUserWhoMovesToAnotherApplicationKeepsTheFocusThere) {
  constexpr platform::FocusWindow kOther = 9;
  struct Case {
    const char* name;
    std::optional<double> backAt;  // when the user clicks into the field again
  } cases[] = {
      {"stays in the other application", std::nullopt},
      {"comes back to the field within the bound", 2.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    launchWithTheFocusOn(p, kTarget);
    auto& focus = p.desktop.keyboardFocus;
    std::vector<platform::FocusWindow> pastedInto;
    p.desktop.keyEventPoster.setOnStroke([&](const auto&) { pastedInto.push_back(focus.focused); });
    p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    p.at(1.25, [&] { p.feed(8000); });
    p.desktop.mainQueue.advanceTo(2.0);
    p.desktop.modifierTap.release(mac::kRightOption);
    p.desktop.mainQueue.runUntilIdle();
    // The recognition is still on the pool.
    p.desktop.mainQueue.advanceTo(2.001);
    focus.focused = kOther;
    p.desktop.settle();
    if (c.backAt) p.at(*c.backAt, [&] { focus.focused = kTarget; });
    p.at(5.0);

    EXPECT_TRUE(focus.requests.empty());
    if (c.backAt) {
      EXPECT_EQ(pastedInto, std::vector<platform::FocusWindow>{kTarget});
      EXPECT_EQ(p.desktop.pasteboard.plainText(), "the user's own");
      EXPECT_TRUE(p.notices.empty());
    } else {
      EXPECT_TRUE(pastedInto.empty());
      EXPECT_EQ(focus.focused, kOther);
      EXPECT_EQ(p.desktop.pasteboard.plainText(), "hello world");
      EXPECT_EQ(p.notices, std::vector<std::string>{"NOT PASTED: The text is on the clipboard"});
      auto lines = p.linesFrom(0);
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "[TextInjection] Paste not posted: the focus is on another "
                          "application's window and did not come back to the window the "
                          "dictation was spoken into within 1 s; the text stays on the clipboard"),
                lines.end());
    }
  }
}

}  // namespace
}  // namespace dictello
