#pragma once
// The desktop's general pasteboard (the clipboard on Linux): a list of items, each with
// several types. A change count tells a writer whether the board still holds what it
// wrote: it grows with every change, the writer's own and anyone else's, so a writer
// keeps the count it read right after writing and compares later.
// A desktop that holds one item only (X11) merges later items of a write into the first
// (types it already has are kept from the first).
// A desktop where applications fetch the contents from their owner (X11) can tell which
// application fetched what this process put on the board; one that cannot reports nothing.
// Thread safety: main thread only.

#include "platform/desktop/KeyboardFocus.hpp"
#include "platform/desktop/PasteboardItem.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Pasteboard {
 public:
  // The plain-text type that setString writes and that text readers look for.
  static constexpr std::string_view kPlainTextType = "text/plain";

  virtual ~Pasteboard() = default;
  // The items now on the board, in order; empty when it holds nothing.
  virtual std::vector<PasteboardItem> items() = 0;
  // Empties the board.
  virtual void clearContents() = 0;
  // Puts text (UTF-8) on the board as plain text, the board's only item.
  virtual void setString(std::string_view utf8) = 0;
  // Adds one item after the items already on the board.
  virtual void writeItem(const PasteboardItem& item) = 0;
  // Grows at every change of the contents, own or foreign; never goes back.
  virtual std::uint64_t changeCount() const = 0;

  // Whether fetches of our contents are reported (setOnFetched); false: nothing is.
  virtual bool reportsFetches() const { return false; }
  // Called on the main thread each time another application has fetched the contents this
  // process put on the board (their types alone do not count), once it has its copy, with
  // the window it asked from, named as KeyboardFocus names windows. One callback at a time.
  virtual void setOnFetched(std::function<void(FocusWindow requestor)> onFetched) {
    (void)onFetched;
  }
  // Whether a fetch by `requestor` (as setOnFetched reports it) is one by the application
  // of `window`: its connection to the desktop, or where the desktop can tell, its process
  // or one the application started.
  virtual bool sameApplication(FocusWindow requestor, FocusWindow window) const {
    return requestor == window;
  }
};

}  // namespace platform
