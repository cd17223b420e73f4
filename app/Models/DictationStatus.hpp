#pragma once
// Where the dictation pipeline stands: idle, listening while the hold-to-talk key is
// down, processing while the recording is recognised, finishing while a quit waits for the
// dictation it came after (its recognition, paste and clipboard restore). Each status
// carries the word the status row and the overlay show, the opacity they draw it at, and
// whether the overlay is up. A plain value; safe to copy between threads.

#include <string>

namespace dictello {

enum class DictationStatus { idle, listening, processing, finishing };

// "READY", "LISTENING", "PROCESSING" or "FINISHING BEFORE QUIT".
std::string label(DictationStatus status);
// 0.3 when idle, 0.9 when listening, 0.5 when processing or finishing.
double statusOpacity(DictationStatus status);
// True for every status but idle.
bool showOverlay(DictationStatus status);

}  // namespace dictello
