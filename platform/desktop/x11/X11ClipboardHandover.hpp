#pragma once
// Hands the clipboard's contents to the desktop's clipboard manager before the process
// that owns them ends (the ICCCM way: a conversion of the CLIPBOARD_MANAGER selection to
// SAVE_TARGETS, after which the manager keeps a copy). Without a manager there is nobody
// to hand them to, and the contents go with the process.
// Uses a display connection of its own for the request. Thread safety: call it on the
// thread that serves the clipboard (the main thread for Qt).

#include <chrono>
#include <functional>

namespace platform {

struct X11ClipboardHandover {
  enum class Outcome {
    // No manager runs (or there is no display): there is nobody to hand the contents to.
    noManager,
    saved,
    // The manager answered that it did not save them.
    refused,
    // The manager did not answer within the bound (it is busy, or stopped).
    noAnswer,
  };
  // Asks the manager, if one runs, to save the clipboard, and waits up to `bound` for its
  // answer; `serve` runs one short turn of the clipboard owner's event loop and is called
  // all the while, so the owner can answer the manager's requests for the contents.
  static Outcome run(const std::function<void()>& serve, std::chrono::milliseconds bound);
};

}  // namespace platform
