#include "app/Services/TextInjectionService.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakePasteboard.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/RecordingKeyEventPoster.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace dictello {
namespace {

using platform::FakePasteboard;
using platform::PasteboardItem;

PasteboardItem richItem(const std::string& text) {
  PasteboardItem item = FakePasteboard::textItem(text);
  item.types.push_back("text/html");
  std::string html = "<b>" + text + "</b>";
  item.data["text/html"] = std::vector<std::uint8_t>(html.begin(), html.end());
  item.types.push_back("application/x-no-bytes");  // listed, but gave no bytes
  return item;
}

struct Rig : testing::LogSandbox {
  Rig() {
    keys.setOnStroke(
        [this](const auto&) { pasted.push_back(pasteboard.plainText().value_or("")); });
  }

  platform::ManualMainQueue mainQueue{clock};
  FakePasteboard pasteboard;
  platform::RecordingKeyEventPoster keys{clock};
  TextInjectionService service{pasteboard, keys, mainQueue};
  std::vector<std::string> pasted;  // what the focused application received
};

class TextInjectionTest : public ::testing::Test, public Rig {};

TEST_F(TextInjectionTest, PastesThenGivesTheBoardBackItsItems) {
  std::vector<PasteboardItem> before = {richItem("one"), FakePasteboard::textItem("two"),
                                        richItem("three")};
  pasteboard.replaceItems(before);

  service.injectText("hello");
  EXPECT_EQ(pasteboard.plainText(), "hello");
  mainQueue.advanceTo(0.6);
  ASSERT_EQ(keys.strokes().size(), 1u);
  EXPECT_EQ(keys.strokes()[0], (platform::RecordingKeyEventPoster::Stroke{
                                   platform::mac::kKeyV, platform::mac::kFlagCommand, 0.1}));
  EXPECT_EQ(pasteboard.items(), before);

  // Later insertions start with a space.
  mainQueue.advanceTo(2.0);
  service.injectText("world");
  mainQueue.advanceTo(3.0);
  EXPECT_EQ(pasted, (std::vector<std::string>{"hello", " world"}));
  EXPECT_EQ(pasteboard.items(), before);
}

TEST_F(TextInjectionTest, AnEmptyBoardKeepsTheDictatedTextAndEmptyTextsDoNothing) {
  service.injectText("");
  mainQueue.advance(1.0);
  EXPECT_TRUE(keys.strokes().empty());
  EXPECT_EQ(pasteboard.changeCount(), 0u);

  service.injectText("first");
  mainQueue.advance(1.0);
  EXPECT_EQ(pasted, std::vector<std::string>{"first"});
  EXPECT_EQ(pasteboard.plainText(), "first");
}

// A paste that was not posted did not reach the application, whatever kept it back: the
// text stays on the clipboard (the user can paste it), also through the next dictation's
// restore, and the log says why. Nor does it count as inserted: the next text gets no
// space before it.
TEST(TextInjection, ARefusedKeystrokeIsLoggedAndTheTextStaysOnTheClipboard) {
  using platform::KeyStrokeResult;
  struct Case {
    const char* name;
    KeyStrokeResult refusal;
    std::string logged;
  } cases[] = {
      {"the events cannot be made", KeyStrokeResult::notCreated(),
       "[TextInjection] Paste not posted: the desktop cannot make the key stroke; the text "
       "stays on the clipboard"},
      {"the events cannot be made, the desktop saying why",
       KeyStrokeResult::notCreated("the X server has no XTEST extension to type with"),
       "[TextInjection] Paste not posted: the X server has no XTEST extension to type with; the "
       "text stays on the clipboard"},
      {"a modifier held on another keyboard",
       KeyStrokeResult::modifiersNotClear("Shift_L held on another keyboard could not be lifted"),
       "[TextInjection] Paste not posted: Shift_L held on another keyboard could not be lifted; "
       "the text stays on the clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.pasteboard.copyText("mine");
    t.keys.setRefusal(c.refusal);
    int leftOnClipboard = 0;
    t.service.setOnLeftOnClipboard([&] { ++leftOnClipboard; });
    t.service.injectText("hello");
    t.mainQueue.advanceTo(0.6);
    EXPECT_TRUE(t.keys.strokes().empty());
    EXPECT_EQ(leftOnClipboard, 1);
    EXPECT_EQ(t.systemLog.lines(), std::vector<std::string>{c.logged});
    EXPECT_EQ(t.pasteboard.plainText(), "hello");
    t.mainQueue.advanceTo(2.0);
    EXPECT_EQ(t.pasteboard.plainText(), "hello");

    // The next dictation pastes and gives back what the board held before it.
    t.keys.setRefusal(std::nullopt);
    t.service.injectText("world");
    t.mainQueue.advanceTo(3.0);
    EXPECT_EQ(t.pasted, std::vector<std::string>{"world"});
    EXPECT_EQ(t.pasteboard.plainText(), "hello");
    EXPECT_EQ(leftOnClipboard, 1);
  }
}

TEST(TextInjection, TheUsersClipboardIsNeverLost) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::function<void(Rig&)>>> steps;
    std::string pastedSecond;  // "" when there is one insertion
    std::string finalText;
  } cases[] = {
      {"a copy made between the paste and the restore stays",
       {{0.3, [](Rig& t) { t.pasteboard.copyText("copied meanwhile"); }}},
       "",
       "copied meanwhile"},
      {"a second insertion before the first restore gives back the original",
       {{0.3, [](Rig& t) { t.service.injectText("again"); }}},
       " again",
       "original"},
      {"a copy before a second insertion is what that insertion gives back",
       {{0.2, [](Rig& t) { t.pasteboard.copyText("copied meanwhile"); }},
        {0.3, [](Rig& t) { t.service.injectText("again"); }}},
       " again",
       "copied meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.pasteboard.copyText("original");
    t.service.injectText("hello");
    for (const auto& [at, action] : c.steps) {
      t.mainQueue.advanceTo(at);
      action(t);
    }
    t.mainQueue.advance(2.0);
    std::vector<std::string> expectedPasted = {"hello"};
    if (!c.pastedSecond.empty()) expectedPasted.push_back(c.pastedSecond);
    EXPECT_EQ(t.pasted, expectedPasted);
    EXPECT_EQ(t.pasteboard.plainText(), c.finalText);
    EXPECT_EQ(t.pasteboard.items().size(), 1u);
  }
}

}  // namespace
}  // namespace dictello

namespace dictello {
namespace {

// A quit (or a relaunch) waits while an insertion is under way: from injectText until its
// clipboard has been given back, or its paste was not posted, when the service says so.
TEST(TextInjectionAtQuit, AnInsertionIsUnderWayUntilItsClipboardIsBackOrItsPasteFailed) {
  struct Case {
    const char* name;
    std::optional<platform::KeyStrokeResult> refusal;
    double finishedAt;
    std::vector<std::string> pasted;
    std::vector<PasteboardItem> board;
  } cases[] = {
      {"pasted: until the restore", std::nullopt, 0.6, {"hello"}, {richItem("mine")}},
      {"not posted: until the paste",
       platform::KeyStrokeResult::notCreated(),
       0.1,
       {},
       {FakePasteboard::textItem("hello")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.pasteboard.replaceItems({richItem("mine")});
    rig.keys.setRefusal(c.refusal);
    std::vector<double> finished;
    rig.service.setOnFinished([&] { finished.push_back(rig.clock.uptime()); });
    rig.service.injectText("hello");
    EXPECT_TRUE(rig.service.isInserting());
    rig.mainQueue.advanceTo(c.finishedAt - 0.001);
    EXPECT_TRUE(rig.service.isInserting());
    EXPECT_TRUE(finished.empty());
    rig.mainQueue.advanceTo(2.0);
    EXPECT_FALSE(rig.service.isInserting());
    EXPECT_EQ(finished, std::vector<double>{c.finishedAt});
    EXPECT_EQ(rig.pasted, c.pasted);
    EXPECT_EQ(rig.pasteboard.items(), c.board);
  }
}

// A quit that cannot wait any longer must not leave the dictated text on the user's
// clipboard: the restore runs at once, before or after the paste; a paste not yet posted
// is dropped, as it would paste the user's clipboard, and the insertion ends there.
TEST(TextInjectionAtQuit, ARestoreCutShortRunsAtOnceAndDropsAPasteNotYetPosted) {
  struct Case {
    const char* name;
    double quitAt;
    std::size_t strokes;
  };
  for (const Case& c : {Case{"before the paste", 0.05, 0}, Case{"after the paste", 0.3, 1}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.pasteboard.replaceItems({richItem("mine")});
    rig.service.injectText("hello");
    rig.mainQueue.advanceTo(c.quitAt);
    rig.service.restorePendingPasteboard();
    EXPECT_EQ(rig.pasteboard.items(), std::vector<PasteboardItem>{richItem("mine")});
    auto changes = rig.pasteboard.changeCount();
    rig.mainQueue.advanceTo(2.0);
    EXPECT_EQ(rig.keys.strokes().size(), c.strokes);
    EXPECT_EQ(rig.pasteboard.changeCount(), changes);  // nothing is given back twice
    EXPECT_FALSE(rig.service.isInserting());
  }

  // Destroying the service gives the clipboard back as well.
  platform::VirtualClock clock;
  platform::ManualMainQueue mainQueue{clock};
  FakePasteboard pasteboard;
  platform::RecordingKeyEventPoster keys{clock};
  pasteboard.copyText("mine");
  {
    TextInjectionService service{pasteboard, keys, mainQueue};
    service.injectText("hello");
    mainQueue.advanceTo(0.2);
  }
  EXPECT_EQ(pasteboard.plainText(), "mine");
}

}  // namespace
}  // namespace dictello
