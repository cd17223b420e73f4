#pragma once
// A pasteboard for tests with the full model: several items, each with ordered types
// and bytes, and a change count that grows with every change. The test plays the user
// (or another application) through the same operations, or through copyText. Fetches are
// reported only once the test says the desktop tells them (reportFetches); the test plays
// them with fetch, and says which windows share an application (sameApplicationAs).
// Thread safety: test thread only.

#include "platform/desktop/Pasteboard.hpp"

#include <functional>
#include <map>
#include <optional>

namespace platform {

class FakePasteboard final : public Pasteboard {
 public:
  std::vector<PasteboardItem> items() override { return items_; }
  void clearContents() override;
  void setString(std::string_view utf8) override;
  void writeItem(const PasteboardItem& item) override;
  std::uint64_t changeCount() const override { return changeCount_; }
  bool reportsFetches() const override { return reportsFetches_; }
  void setOnFetched(std::function<void(FocusWindow)> onFetched) override {
    onFetched_ = std::move(onFetched);
  }
  bool sameApplication(FocusWindow a, FocusWindow b) const override;

  // The board tells fetches from now on, as on X11.
  void reportFetches() { reportsFetches_ = true; }
  // The application of `window` fetches the contents, from `window` (reported when the
  // board tells fetches).
  void fetch(FocusWindow window);
  // `window` belongs to the application of `other` (each window is its own otherwise).
  void sameApplicationAs(FocusWindow window, FocusWindow other) { applicationOf_[window] = other; }

  // Replaces the contents, as another application copying would.
  void replaceItems(std::vector<PasteboardItem> items);
  // Another application copies plain text.
  void copyText(std::string_view utf8) { setString(utf8); }
  // The plain text of the first item that has some, or nothing.
  std::optional<std::string> plainText() const;
  // A plain-text item, for building fixtures.
  static PasteboardItem textItem(std::string_view utf8);

 private:
  std::vector<PasteboardItem> items_;
  std::uint64_t changeCount_ = 0;
  bool reportsFetches_ = false;
  std::function<void(FocusWindow)> onFetched_;
  std::map<FocusWindow, FocusWindow> applicationOf_;
};

}  // namespace platform
