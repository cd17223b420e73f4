#pragma once
// The pasteboard on the desktop's clipboard through QClipboard. Every MIME type the owner
// offers is read and written with its bytes; X11's own targets (TARGETS, TIMESTAMP...)
// are not MIME types and are left out. The clipboard holds one item: items() gives zero
// or one, and later items of a write are merged into the first.
// The change count grows at each of our writes and at each change by another owner.
// Our process serves what it wrote for as long as it runs (or until someone else copies).
// Needs a QGuiApplication (or QApplication) on the main thread.
// Thread safety: main thread only.

#include "platform/desktop/Pasteboard.hpp"

#include <memory>

namespace platform {

class QtPasteboard final : public Pasteboard {
 public:
  QtPasteboard();
  ~QtPasteboard() override;
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  std::vector<PasteboardItem> items() override;
  void clearContents() override;
  void setString(std::string_view utf8) override;
  void writeItem(const PasteboardItem& item) override;
  std::uint64_t changeCount() const override;
  // Whether our process serves the clipboard's current contents.
  bool ownsContents() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace platform
