#pragma once
// The pasteboard on the desktop's clipboard through QClipboard. Every MIME type the owner
// offers is read and written with its bytes; X11's own targets (TARGETS, TIMESTAMP...)
// are not MIME types and are left out. The clipboard holds one item: items() gives zero
// or one, and later items of a write are merged into the first.
// The change count grows at each of our writes and at each change by another owner.
// Our process serves what it wrote for as long as it runs (or until someone else copies).
// On X11 every request for the contents reaches us: a fetch (a request for anything but
// the list of types or the time of ownership, answered with data of ours; one for a type we
// do not have gets none) is reported once Qt has answered it, with the requestor's window.
// A read of our contents by this process (a window of ours pasting) is a fetch by our own
// client. Elsewhere nothing is reported.
// A fetch is by the application of a top-level window when it comes from the window's own
// client (its ids share the client's base), from the client of the focused window inside it
// (a client embedded in it), or from a process of either client or one started by it (the
// X server names the requestor's process, /proc the processes that started it). A
// clipboard manager's fetch counts only from the window's own client or the focused one's:
// the owner of CLIPBOARD_MANAGER, or a process that fetched each of our last two contents
// before the current ones, as one that fetches at every change of owner does. Where the
// requestor's process cannot be known, only the clients count. What is known of a requestor
// is looked up as it asks, while it waits for its answer; the focus is the one it asked under.
// Needs a QGuiApplication (or QApplication) on the main thread.
// Thread safety: main thread only.

#include "platform/desktop/Pasteboard.hpp"

#include <memory>

class QMimeData;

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
  // Whether the fetch by `requestor` (reported by setOnFetched, or a window asked about now)
  // is one by the application of the top-level `window`, as above.
  bool sameApplication(FocusWindow requestor, FocusWindow window) const override;
  // Whether our process serves the clipboard's current contents.
  bool ownsContents() const;

 private:
  struct Watch;
  class FetchFilter;
  class WatchedContents;
  class OwnRead;
  // Contents to put on the clipboard, whose reads are told where fetches are reported.
  QMimeData* newContents();
  std::unique_ptr<Watch> watch_;
  // Shared with the text we put on the clipboard, which may outlive us.
  std::shared_ptr<FetchFilter> fetchFilter_;
};

}  // namespace platform
