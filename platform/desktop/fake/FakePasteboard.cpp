/*
 * Every change to the items raises the change count by one, even clearing an empty board;
 * setString and copyText leave a single plain-text item.
 */
#include "platform/desktop/fake/FakePasteboard.hpp"

namespace platform {

void FakePasteboard::clearContents() {
  items_.clear();
  ++changeCount_;
}

void FakePasteboard::setString(std::string_view utf8) {
  items_ = {textItem(utf8)};
  ++changeCount_;
}

void FakePasteboard::writeItem(const PasteboardItem& item) {
  items_.push_back(item);
  ++changeCount_;
}

void FakePasteboard::replaceItems(std::vector<PasteboardItem> items) {
  items_ = std::move(items);
  ++changeCount_;
}

// A window without an entry is its own application, and the lookup takes one step: after
// sameApplicationAs(2, 1), windows 2 and 1 match, but a window mapped to 2 does not match 1.
bool FakePasteboard::sameApplication(FocusWindow a, FocusWindow b) const {
  auto application = [this](FocusWindow window) {
    const auto it = applicationOf_.find(window);
    return it == applicationOf_.end() ? window : it->second;
  };
  return application(a) == application(b);
}

void FakePasteboard::fetch(FocusWindow window) {
  // Nothing is reported until reportFetches has been called and a handler is set.
  if (reportsFetches_ && onFetched_) onFetched_(window);
}

std::optional<std::string> FakePasteboard::plainText() const {
  const std::string type(kPlainTextType);
  for (const auto& item : items_) {
    const auto it = item.data.find(type);
    if (it != item.data.end()) return std::string(it->second.begin(), it->second.end());
  }
  return std::nullopt;
}

PasteboardItem FakePasteboard::textItem(std::string_view utf8) {
  const std::string type(kPlainTextType);
  return PasteboardItem{{type}, {{type, std::vector<std::uint8_t>(utf8.begin(), utf8.end())}}};
}

}  // namespace platform
