#pragma once
// What the dictation pipeline needs of the hotkey service: the held state of the
// hold-to-talk key as a stream, and starting and stopping the watch on the keyboard.
// Thread safety: main thread only.

#include "app/Extensions/CurrentValueSubject.hpp"

namespace dictello {

class HotkeyServiceProtocol {
 public:
  virtual ~HotkeyServiceProtocol() = default;
  // True when the key goes down, false when it comes up; a value equal to the one a
  // subscriber received before is not delivered again; a new subscriber receives the
  // current value at once (false before the first press). Values come on the main thread.
  virtual CurrentValueSubject<bool>::Publisher isHotkeyHeld() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace dictello
