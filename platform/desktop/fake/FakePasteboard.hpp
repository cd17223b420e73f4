#pragma once
// A pasteboard for tests with the full model: several items, each with ordered types
// and bytes, and a change count that grows with every change. The test plays the user
// (or another application) through the same operations, or through copyText.
// Thread safety: test thread only.

#include "platform/desktop/Pasteboard.hpp"

#include <optional>

namespace platform {

class FakePasteboard final : public Pasteboard {
 public:
  std::vector<PasteboardItem> items() override { return items_; }
  void clearContents() override;
  void setString(std::string_view utf8) override;
  void writeItem(const PasteboardItem& item) override;
  std::uint64_t changeCount() const override { return changeCount_; }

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
};

}  // namespace platform
