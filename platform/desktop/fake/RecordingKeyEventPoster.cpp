#include "platform/desktop/fake/RecordingKeyEventPoster.hpp"

namespace platform {

bool RecordingKeyEventPoster::postKeyStroke(int macKeyCode, std::uint64_t flags) {
  if (failing_) {
    ++refused_;
    return false;
  }
  strokes_.push_back(Stroke{macKeyCode, flags, clock_.uptime()});
  if (onStroke_) onStroke_(strokes_.back());
  return true;
}

}  // namespace platform
