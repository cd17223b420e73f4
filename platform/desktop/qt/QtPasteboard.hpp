#pragma once
// The pasteboard on the desktop's clipboard through QClipboard. Every MIME type the owner
// offers is read and written with its bytes; X11's own targets (TARGETS, TIMESTAMP...)
// are not MIME types and are left out. The clipboard holds one item: items() gives zero
// or one, and later items of a write are merged into the first.
// The change count grows at each of our writes and at each change by another owner.
// Our process serves what it wrote for as long as it runs (or until someone else copies).
// On X11 every request for the contents reaches us: a fetch (a request for anything but
// the list of types or the time of ownership) is reported once Qt has answered it, with the
// requestor's window; two windows are of the same application when they were made on the
// same X connection (their ids share the client's base). A read of our text by this
// process (a window of ours pasting) is a fetch by our own client. Elsewhere nothing is
// reported.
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
  bool reportsFetches() const override;
  void setOnFetched(std::function<void(FocusWindow)> onFetched) override;
  bool sameApplication(FocusWindow a, FocusWindow b) const override;
  // Whether our process serves the clipboard's current contents.
  bool ownsContents() const;

 private:
  struct Watch;
  class FetchFilter;
  class WatchedText;
  class OwnRead;
  std::unique_ptr<Watch> watch_;
  // Shared with the text we put on the clipboard, which may outlive us.
  std::shared_ptr<FetchFilter> fetchFilter_;
};

}  // namespace platform
