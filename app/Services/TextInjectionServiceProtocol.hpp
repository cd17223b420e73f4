#pragma once
// What the dictation pipeline needs of the text insertion service.
// Thread safety: main thread only.

#include <string>

namespace dictello {

class TextInjectionServiceProtocol {
 public:
  virtual ~TextInjectionServiceProtocol() = default;
  // Inserts text at the cursor of the focused application; returns at once and reports
  // no failure.
  virtual void injectText(const std::string& text) = 0;
};

}  // namespace dictello
