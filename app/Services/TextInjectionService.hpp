#pragma once
// Puts a dictated text at the cursor of whatever application has the keyboard focus: the
// text goes on the pasteboard, a synthetic Command-V (Control-V on Linux) follows 0.1 s
// later, and the pasteboard gets back what it held before once the application pasted
// into has fetched the text, and no sooner than 0.5 s after the paste. Every
// insertion after the first one pasted since launch starts with one space, so that
// consecutive dictations read as one text (a text whose paste was not posted never
// reached the application, so the next one gets no space for it).
//
// The user's clipboard is never lost: the saved items are written back only while the
// pasteboard still holds the text this insertion wrote (anything copied meanwhile
// stays), and an insertion that starts before the previous one's restore keeps the
// previous saved items as the ones to restore, so dictated text is never taken for the
// user's own. When the pasteboard held nothing, the dictated text stays on it. A dictated
// text is never lost either: whenever the paste is not posted (the desktop cannot make the
// key stroke, or modifiers held on another keyboard cannot be lifted), it stays on the
// pasteboard, and the log says why.
//
// On X11 the application asks for the text only once the key stroke reaches it, which a
// busy one does late: the restore waits for a fetch by the application that has the window
// pasted into (fetches by others, such as a clipboard manager copying each new contents,
// do not count), at most fetchWaitBound (5 s) after the paste. An application that has not
// fetched by then gets the text whenever it does: the text stays on the pasteboard, the
// user's contents are not put back, and the log says so. Where the pasteboard does not
// report fetches, the restore comes 0.5 s after the paste.
//
// Dictations in a row: one fetch counts for one paste, the oldest paste not fetched yet. A
// text goes on the pasteboard only once the one before it is done with it (its target has
// fetched it, its fetch wait is over, or its paste is off): written over sooner, a target
// that handles its Control+V strokes late would fetch the later text for the earlier
// stroke, and the earlier text would be lost. Meanwhile the later texts wait, in order.
//
// The paste never goes into a window of the application's own, nor into another
// application the user moved to. When the focus went from the window the text is for to
// one of our windows, or to none, the focus is asked back, and the paste waits for it,
// at most focusReturnBound seconds. When the user went on to another application's
// window, the focus is theirs: it is never asked for, and the paste goes ahead only if the
// focus comes back to the window by itself within the same bound. While a menu of ours
// (wherever it is drawn) or another application holds the keyboard, the paste waits for
// it to let go, at most menuWaitBound seconds. When the focus cannot be had (the window
// is gone, minimised or on another desktop, the user is elsewhere, the desktop would not
// give it back, no other window had it), the
// text stays on the pasteboard, as above.
//
// The pasteboard, key poster, main queue and focus are not owned and must outlive the
// service; without a focus (nullptr) the paste goes wherever the focus is, and any
// application's fetch counts.
// Thread safety: main thread only.

#include "app/Services/TextInjectionServiceProtocol.hpp"
#include "platform/desktop/KeyboardFocus.hpp"
#include "platform/desktop/PasteboardItem.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class KeyEventPoster;
class MainQueue;
class Pasteboard;
}  // namespace platform

namespace dictello {

class TextInjectionService final : public TextInjectionServiceProtocol {
 public:
  static constexpr double pasteDelay = 0.1;
  static constexpr double restoreDelay = 0.5;
  // How long after the paste the restore waits for the target's application to fetch the
  // text.
  static constexpr double fetchWaitBound = 5.0;
  // How long a paste waits for a menu of ours to close, and for the focus to come back.
  static constexpr double menuWaitBound = 5.0;
  static constexpr double focusReturnBound = 1.0;
  static constexpr double focusPollInterval = 0.02;
  // How often the focus is asked for again while it has not come back.
  static constexpr double focusRequestInterval = 0.2;

  TextInjectionService(platform::Pasteboard& pasteboard, platform::KeyEventPoster& keys,
                       platform::MainQueue& mainQueue, platform::KeyboardFocus* focus = nullptr);
  ~TextInjectionService() override;
  TextInjectionService(const TextInjectionService&) = delete;
  TextInjectionService& operator=(const TextInjectionService&) = delete;

  void injectText(const std::string& text,
                  platform::FocusWindow target = platform::kNoWindow) override;
  // From an insertion until its clipboard has been given back, or its paste was not posted
  // (its text then stays on the clipboard), for every insertion made.
  bool isInserting() const { return unfinished_ > 0; }
  // Called on the main thread each time isInserting() turns false.
  void setOnFinished(std::function<void()> onFinished) { onFinished_ = std::move(onFinished); }
  // Called on the main thread each time an insertion's text is left on the clipboard
  // instead of pasted, so the user can be told where it is.
  void setOnLeftOnClipboard(std::function<void()> onLeft) {
    onLeftOnClipboard_ = std::move(onLeft);
  }
  // For the end of the application, now: the texts waiting for the clipboard are dropped,
  // and so is a paste not posted yet, the clipboard given back; a posted paste whose target
  // has fetched its text (or where fetches are not reported) gets its restore at once. A
  // posted paste whose target has not fetched the text yet leaves it on the clipboard, as
  // when its fetch wait is over: the user's contents put back under it would be what the
  // target pastes; the log says so. Nothing happens when no insertion is under way. The
  // service does this itself when it is destroyed.
  void restorePendingPasteboard();
  // For the end of the application, before it: the texts waiting for the clipboard and a
  // paste not posted yet are dropped, the clipboard given back at once; a paste already
  // posted keeps its restore, after its own delay and its target's fetch (within
  // fetchWaitBound), since the target asks for the clipboard only once the keystroke has
  // reached it. True while that restore is due: the callback of setOnFinished runs once it
  // has run.
  bool giveBackForQuit();
  // Whether an insertion's text has not been posted yet (and not given up on): on the
  // clipboard waiting for its paste, or waiting for an earlier text's fetch.
  bool hasUnpostedText() const {
    return !waiting_.empty() || (pending_ && pending_->generation > postedThrough_);
  }
  // Whether a posted paste's text is on the clipboard waiting for its target to fetch it.
  bool awaitsFetch() const;

 private:
  struct Pending {
    std::uint64_t generation = 0;
    std::vector<platform::PasteboardItem> saved;
    // The pasteboard's change count right after this insertion wrote its text.
    std::uint64_t changeCountAfterWrite = 0;
  };

  // One insertion's way to its paste.
  struct PasteAttempt {
    std::uint64_t generation = 0;
    platform::FocusWindow target = platform::kNoWindow;
    int menuPolls = 0;
    int focusPolls = 0;
  };

  // An insertion whose text waits for the clipboard.
  struct WaitingText {
    std::string text;
    platform::FocusWindow target = platform::kNoWindow;
  };

  // A posted paste whose restore waits for the restore delay and for its fetch.
  struct FetchWait {
    std::uint64_t generation = 0;
    // A window of the application whose fetch counts; kNoWindow: any application's.
    platform::FocusWindow fetcher = platform::kNoWindow;
    bool fetched = false;
    bool delayPassed = false;
  };

  // Puts the text on the pasteboard and pastes it pasteDelay later.
  void writeAndPaste(const std::string& text, platform::FocusWindow target);
  // The insertion is done with the clipboard (fetched, its wait over, or its paste off):
  // the next waiting text goes.
  void releaseClipboard(std::uint64_t generation);
  // The waiting texts, and the paste of the text on the clipboard when it is not posted
  // yet, are dropped; the clipboard is given back from under the latter.
  void dropUnposted();
  std::vector<platform::PasteboardItem> savePasteboard();
  // Pastes once typing goes to the attempt's window, or waits for it, or gives up.
  void pasteWhenFocused(PasteAttempt attempt);
  // Why typing cannot reach the attempt's window now; nothing when it does. Sets wait
  // when it may yet.
  std::optional<std::string> focusProblem(PasteAttempt& attempt, bool& wait);
  // The paste is off, or may have gone astray: its text stays on the pasteboard, the
  // user's contents are not put back over it, the log gets logLine (why), and the owner
  // is told (setOnLeftOnClipboard). Every such way ends here.
  void leaveOnPasteboard(std::uint64_t generation, const std::string& logLine);
  FetchWait* fetchWait(std::uint64_t generation);
  void dropFetchWait(std::uint64_t generation);
  void onFetched(platform::FocusWindow requestor);
  void restoreDue(std::uint64_t generation);
  void fetchOverdue(std::uint64_t generation);
  // Whether the pasteboard still holds this insertion's text, with its restore due.
  bool holdsTextOf(std::uint64_t generation) const;
  // The wait is over: the restore runs (when still this insertion's to run).
  void endFetchWait(std::uint64_t generation);
  // Why the paste was not posted, for a reason the desktop gave; nothing when it was.
  std::optional<std::string> simulatePaste();
  void restorePasteboard(std::uint64_t generation);
  // One insertion has come to its end.
  void finishOne();

  platform::Pasteboard& pasteboard_;
  platform::KeyEventPoster& keys_;
  platform::MainQueue& mainQueue_;
  platform::KeyboardFocus* focus_;
  bool hasInjectedBefore_ = false;
  std::uint64_t generation_ = 0;
  // Insertions up to this one had their clipboard given back early; their pastes are off.
  std::uint64_t givenBackThrough_ = 0;
  // The latest insertion whose paste was posted.
  std::uint64_t postedThrough_ = 0;
  // The latest insertion whose restore has not run yet.
  std::optional<Pending> pending_;
  std::vector<FetchWait> fetchWaits_;
  // The insertion whose text the clipboard holds for its paste until it is done with it
  // (0: none); later texts wait meanwhile, oldest first.
  std::uint64_t clipboardHolder_ = 0;
  std::deque<WaitingText> waiting_;
  // Insertions whose paste, or whose restore after it, has not run yet.
  int unfinished_ = 0;
  std::function<void()> onFinished_;
  std::function<void()> onLeftOnClipboard_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace dictello
