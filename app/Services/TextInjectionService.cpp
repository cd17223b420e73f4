#include "app/Services/TextInjectionService.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/desktop/KeyEventPoster.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/Pasteboard.hpp"

namespace dictello {

TextInjectionService::TextInjectionService(platform::Pasteboard& pasteboard,
                                           platform::KeyEventPoster& keys,
                                           platform::MainQueue& mainQueue)
    : pasteboard_(pasteboard), keys_(keys), mainQueue_(mainQueue) {}

TextInjectionService::~TextInjectionService() {
  restorePendingPasteboard();
}

void TextInjectionService::restorePendingPasteboard() {
  if (!pending_) return;
  givenBackThrough_ = generation_;
  restorePasteboard(pending_->generation);
}

bool TextInjectionService::giveBackForQuit() {
  if (pending_ && pending_->generation > postedThrough_) restorePendingPasteboard();
  // What is left is a posted paste's restore; pastes dropped above only finish.
  return pending_.has_value();
}

void TextInjectionService::injectText(const std::string& text) {
  if (text.empty()) return;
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

  ++unfinished_;
  std::weak_ptr<int> alive = alive_;
  auto generation = generation_;
  mainQueue_.asyncAfter(pasteDelay, [this, alive, generation] {
    if (!alive.lock()) return;
    // Given back early (at quit): pasting now would paste the user's clipboard.
    if (generation <= givenBackThrough_) return finishOne();
    if (!simulatePaste()) {
      // The text may not have reached the application: the pasteboard keeps it.
      if (pending_ && pending_->generation == generation) pending_.reset();
      return finishOne();
    }
    hasInjectedBefore_ = true;
    postedThrough_ = generation;
    mainQueue_.asyncAfter(restoreDelay, [this, alive, generation] {
      if (!alive.lock()) return;
      restorePasteboard(generation);
      finishOne();
    });
  });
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

bool TextInjectionService::simulatePaste() {
  const auto result = keys_.postKeyStroke(platform::mac::kKeyV, platform::mac::kFlagCommand);
  if (result.outcome == platform::KeyStrokeResult::Outcome::posted) return true;
  // Whatever kept the stroke back, the text has not reached the application.
  std::string why = result.reason;
  if (why.empty()) {
    why = result.outcome == platform::KeyStrokeResult::Outcome::notCreated
              ? "the desktop cannot make the key stroke"
              : "the key stroke was refused";
  }
  Logger::log("[TextInjection] Paste not posted: " + why + "; the text stays on the clipboard");
  return false;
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
