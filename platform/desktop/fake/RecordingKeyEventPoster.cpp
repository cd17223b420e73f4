/*
 * While a refusal is set, strokes are counted and refused unrecorded; otherwise each is stamped
 * with the clock's uptime.
 */
#include "platform/desktop/fake/RecordingKeyEventPoster.hpp"

namespace platform {

KeyStrokeResult RecordingKeyEventPoster::postKeyStroke(int macKeyCode, std::uint64_t flags) {
  if (refusal_) {
    ++refused_;
    return *refusal_;
  }
  strokes_.push_back(Stroke{macKeyCode, flags, clock_.uptime()});
  if (onStroke_) onStroke_(strokes_.back());
  return KeyStrokeResult::posted();
}

}  // namespace platform
