#pragma once
// What the dictation pipeline needs of the text insertion service.
// Thread safety: main thread only.

#include "platform/desktop/KeyboardFocus.hpp"

#include <string>

namespace dictello {

class TextInjectionServiceProtocol {
 public:
  virtual ~TextInjectionServiceProtocol() = default;
  // Inserts text at the cursor of target, the window of another application that the
  // dictation was spoken into (kNoWindow: none is known; the focused one, unless it is
  // one of ours); returns at once and reports no failure.
  virtual void injectText(const std::string& text,
                          platform::FocusWindow target = platform::kNoWindow) = 0;
};

}  // namespace dictello
