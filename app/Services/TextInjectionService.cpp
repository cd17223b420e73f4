#include "app/Services/TextInjectionService.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Extensions/StringFormat.hpp"
#include "platform/desktop/KeyEventPoster.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/Pasteboard.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace dictello {

namespace {

std::string notPosted(const std::string& why) {
  return "[TextInjection] Paste not posted: " + why + "; the text stays on the clipboard";
}

// Why the focus cannot be asked for, in the log's words; nothing when it was asked.
std::optional<std::string> refusal(platform::FocusRequest request) {
  const char* why = "cannot have the focus";
  switch (request) {
    case platform::FocusRequest::made:
      return std::nullopt;
    case platform::FocusRequest::windowGone:
      why = "is gone";
      break;
    case platform::FocusRequest::windowMinimised:
      why = "is minimised";
      break;
    case platform::FocusRequest::windowOnAnotherDesktop:
      why = "is on another virtual desktop";
      break;
    case platform::FocusRequest::windowNotShown:
      why = "is not shown";
      break;
  }
  return std::string("the window the dictation was spoken into ") + why;
}

int pollsWithin(double bound) {
  return static_cast<int>(std::ceil(bound / TextInjectionService::focusPollInterval));
}

}  // namespace

TextInjectionService::TextInjectionService(platform::Pasteboard& pasteboard,
                                           platform::KeyEventPoster& keys,
                                           platform::MainQueue& mainQueue,
                                           platform::KeyboardFocus* focus)
    : pasteboard_(pasteboard), keys_(keys), mainQueue_(mainQueue), focus_(focus) {
  pasteboard_.setOnFetched([this](platform::FocusWindow requestor) { onFetched(requestor); });
}

TextInjectionService::~TextInjectionService() {
  pasteboard_.setOnFetched(nullptr);
  // The owner is going: it is told nothing more.
  onFinished_ = nullptr;
  onLeftOnClipboard_ = nullptr;
  restorePendingPasteboard();
}

void TextInjectionService::dropUnposted() {
  while (!waiting_.empty()) {
    waiting_.pop_front();
    finishOne();
  }
  if (!pending_ || pending_->generation <= postedThrough_) return;
  // Its paste, when it comes, is dropped (pasteWhenFocused).
  givenBackThrough_ = generation_;
  restorePasteboard(pending_->generation);
}

void TextInjectionService::restorePendingPasteboard() {
  dropUnposted();
  if (!pending_) return;
  const std::uint64_t generation = pending_->generation;
  const FetchWait* wait = fetchWait(generation);
  if (!wait) return restorePasteboard(generation);
  if (wait->fetched || !holdsTextOf(generation)) return endFetchWait(generation);
  dropFetchWait(generation);
  leaveOnPasteboard(generation,
                    "[TextInjection] Paste not fetched: the application pasted into had not "
                    "fetched the text when Dictello quit; the text stays on the clipboard, and "
                    "what it held before is not put back");
}

bool TextInjectionService::giveBackForQuit() {
  dropUnposted();
  // What is left is a posted paste's restore; pastes dropped above only finish.
  return pending_.has_value();
}

bool TextInjectionService::awaitsFetch() const {
  return std::any_of(fetchWaits_.begin(), fetchWaits_.end(),
                     [](const FetchWait& wait) { return !wait.fetched; });
}

void TextInjectionService::injectText(const std::string& text, platform::FocusWindow target) {
  if (text.empty()) return;
  ++unfinished_;
  if (clipboardHolder_ != 0) {
    waiting_.push_back(WaitingText{text, target});
    return;
  }
  writeAndPaste(text, target);
}

void TextInjectionService::releaseClipboard(std::uint64_t generation) {
  if (clipboardHolder_ != generation) return;
  clipboardHolder_ = 0;
  if (waiting_.empty()) return;
  WaitingText next = std::move(waiting_.front());
  waiting_.pop_front();
  writeAndPaste(next.text, next.target);
}

void TextInjectionService::writeAndPaste(const std::string& text, platform::FocusWindow target) {
  std::string toPaste = hasInjectedBefore_ ? " " + text : text;

  // While the previous insertion's text is still on the board, what the user had before
  // it is what this insertion must give back.
  std::vector<platform::PasteboardItem> saved;
  if (pending_ && pasteboard_.changeCount() == pending_->changeCountAfterWrite) {
    saved = std::move(pending_->saved);
  } else {
    saved = savePasteboard();
  }

  pasteboard_.clearContents();
  pasteboard_.setString(toPaste);
  pending_ = Pending{++generation_, std::move(saved), pasteboard_.changeCount()};
  clipboardHolder_ = generation_;

  std::weak_ptr<int> alive = alive_;
  PasteAttempt attempt{generation_, target};
  mainQueue_.asyncAfter(pasteDelay, [this, alive, attempt] {
    if (alive.lock()) pasteWhenFocused(attempt);
  });
}

void TextInjectionService::pasteWhenFocused(PasteAttempt attempt) {
  const auto generation = attempt.generation;
  // Given back early (at quit): pasting now would paste the user's clipboard.
  if (generation <= givenBackThrough_) {
    releaseClipboard(generation);
    return finishOne();
  }
  bool wait = false;
  if (auto problem = focusProblem(attempt, wait)) {
    return leaveOnPasteboard(generation, notPosted(*problem));
  }
  std::weak_ptr<int> alive = alive_;
  if (wait) {
    mainQueue_.asyncAfter(focusPollInterval, [this, alive, attempt] {
      if (alive.lock()) pasteWhenFocused(attempt);
    });
    return;
  }
  // Only what is fetched from the stroke on counts, by the application pasted into.
  platform::FocusWindow fetcher = attempt.target;
  if (fetcher == platform::kNoWindow && focus_) fetcher = focus_->focusedWindow();
  fetchWaits_.push_back(FetchWait{generation, fetcher, !pasteboard_.reportsFetches()});
  if (auto refused = simulatePaste()) {
    dropFetchWait(generation);
    // The text may not have reached the application: the pasteboard keeps it.
    return leaveOnPasteboard(generation, notPosted(*refused));
  }
  hasInjectedBefore_ = true;
  postedThrough_ = generation;
  // A click already on its way can take the focus while the stroke is posted: the stroke
  // may then have gone into a window or menu of ours, so the text stays on the clipboard.
  if (focus_ && (focus_->isOwnWindow(focus_->focusedWindow()) || focus_->ownMenuHoldsKeyboard())) {
    dropFetchWait(generation);
    return leaveOnPasteboard(generation,
                             "[TextInjection] The focus moved to Dictello as the paste was "
                             "posted; the text stays on the clipboard");
  }
  // Where fetches are not reported, the text is taken as fetched once the stroke is posted.
  if (fetchWait(generation)->fetched) releaseClipboard(generation);
  mainQueue_.asyncAfter(restoreDelay, [this, alive, generation] {
    if (alive.lock()) restoreDue(generation);
  });
  mainQueue_.asyncAfter(fetchWaitBound, [this, alive, generation] {
    if (alive.lock()) fetchOverdue(generation);
  });
}

TextInjectionService::FetchWait* TextInjectionService::fetchWait(std::uint64_t generation) {
  for (auto& wait : fetchWaits_) {
    if (wait.generation == generation) return &wait;
  }
  return nullptr;
}

void TextInjectionService::onFetched(platform::FocusWindow requestor) {
  // One fetch is one stroke's: the oldest stroke not fetched yet, of the fetching application.
  for (auto& wait : fetchWaits_) {
    if (wait.fetched) continue;
    if (wait.fetcher != platform::kNoWindow &&
        !pasteboard_.sameApplication(requestor, wait.fetcher)) {
      continue;
    }
    wait.fetched = true;
    const std::uint64_t generation = wait.generation;
    const bool delayPassed = wait.delayPassed;
    // The next text goes first, taking over the saved items, so the user's contents are not
    // written back only to be saved again.
    releaseClipboard(generation);
    if (delayPassed) endFetchWait(generation);
    return;
  }
}

void TextInjectionService::restoreDue(std::uint64_t generation) {
  FetchWait* wait = fetchWait(generation);
  if (!wait) return;
  wait->delayPassed = true;
  if (wait->fetched || !holdsTextOf(generation)) endFetchWait(generation);
}

void TextInjectionService::fetchOverdue(std::uint64_t generation) {
  if (!fetchWait(generation)) return;
  if (!holdsTextOf(generation)) return endFetchWait(generation);
  dropFetchWait(generation);
  leaveOnPasteboard(generation,
                    StringFormat::format("[TextInjection] Paste not fetched: the application "
                                         "pasted into did not fetch the text within %.0f s; the "
                                         "text stays on the clipboard, and what it held before "
                                         "is not put back",
                                         fetchWaitBound));
}

void TextInjectionService::dropFetchWait(std::uint64_t generation) {
  std::erase_if(fetchWaits_, [&](const FetchWait& w) { return w.generation == generation; });
}

bool TextInjectionService::holdsTextOf(std::uint64_t generation) const {
  return pending_ && pending_->generation == generation &&
         pasteboard_.changeCount() == pending_->changeCountAfterWrite;
}

void TextInjectionService::endFetchWait(std::uint64_t generation) {
  dropFetchWait(generation);
  releaseClipboard(generation);
  restorePasteboard(generation);
  finishOne();
}

std::optional<std::string> TextInjectionService::focusProblem(PasteAttempt& attempt, bool& wait) {
  wait = false;
  if (!focus_) return std::nullopt;
  // An open menu of ours takes every key, Control+V included; so does another client that
  // holds the keyboard.
  auto waitForTheKeyboard = [&]() -> std::optional<std::string> {
    if (++attempt.menuPolls > pollsWithin(menuWaitBound)) {
      return StringFormat::format(
          "a menu of Dictello's or another application held the keyboard for %.0f s",
          menuWaitBound);
    }
    wait = true;
    return std::nullopt;
  };
  // Asked last, only when the stroke would go now: asking can take the keyboard for an
  // instant from a user typing elsewhere.
  auto typeNow = [&]() -> std::optional<std::string> {
    if (focus_->keyboardHeldElsewhere()) return waitForTheKeyboard();
    return std::nullopt;
  };
  if (focus_->ownMenuHoldsKeyboard()) return waitForTheKeyboard();
  const platform::FocusWindow focused = focus_->focusedWindow();
  if (attempt.target == platform::kNoWindow) {
    if (!focus_->isOwnWindow(focused)) return typeNow();
    return std::string(
        "the focus is on Dictello's window, and no other window had it when "
        "the dictation ended");
  }
  if (focused == attempt.target) return typeNow();
  // Where the user went on to another application, the focus stays theirs: the paste
  // goes ahead only if it comes back by itself.
  const bool elsewhere = focused != platform::kNoWindow && !focus_->isOwnWindow(focused);
  if (attempt.focusPolls > pollsWithin(focusReturnBound)) {
    return StringFormat::format(
        elsewhere ? "the focus is on another application's window and did not come back to the "
                    "window the dictation was spoken into within %.0f s"
                  : "the focus did not come back to the window the dictation was spoken into "
                    "within %.0f s",
        focusReturnBound);
  }
  // Asked again now and then: a click the window manager had not handled yet when we
  // asked takes the focus after our request.
  if (!elsewhere && attempt.focusPolls % pollsWithin(focusRequestInterval) == 0) {
    if (auto refused = refusal(focus_->requestFocus(attempt.target))) return refused;
  }
  ++attempt.focusPolls;
  wait = true;
  return std::nullopt;
}

void TextInjectionService::leaveOnPasteboard(std::uint64_t generation, const std::string& logLine) {
  Logger::logMessage(logLine);
  if (pending_ && pending_->generation == generation) pending_.reset();
  releaseClipboard(generation);
  if (onLeftOnClipboard_) onLeftOnClipboard_();
  finishOne();
}

void TextInjectionService::finishOne() {
  if (--unfinished_ == 0 && onFinished_) onFinished_();
}

std::vector<platform::PasteboardItem> TextInjectionService::savePasteboard() {
  std::vector<platform::PasteboardItem> saved;
  for (auto& item : pasteboard_.items()) {
    platform::PasteboardItem copy;
    copy.types = item.types;
    for (auto& type : item.types) {
      auto found = item.data.find(type);
      if (found != item.data.end()) copy.data.emplace(type, found->second);
    }
    saved.push_back(std::move(copy));
  }
  return saved;
}

std::optional<std::string> TextInjectionService::simulatePaste() {
  const auto result = keys_.postKeyStroke(platform::mac::kKeyV, platform::mac::kFlagCommand);
  if (result.outcome == platform::KeyStrokeResult::Outcome::posted) return std::nullopt;
  // Whatever kept the stroke back, the text has not reached the application.
  std::string why = result.reason;
  if (why.empty()) {
    why = result.outcome == platform::KeyStrokeResult::Outcome::notCreated
              ? "the desktop cannot make the key stroke"
              : "the key stroke was refused";
  }
  return why;
}

void TextInjectionService::restorePasteboard(std::uint64_t generation) {
  // A later insertion took over the saved items; its own restore gives them back.
  if (!pending_ || pending_->generation != generation) return;
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (pending.saved.empty()) return;
  // Something was copied since this insertion wrote its text: that stays.
  if (pasteboard_.changeCount() != pending.changeCountAfterWrite) return;
  pasteboard_.clearContents();
  // One write per item, so the board ends with the saved items in their order.
  for (auto& item : pending.saved) pasteboard_.writeItem(item);
}

}  // namespace dictello
