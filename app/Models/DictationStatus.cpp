/*
 * Maps each dictation status to its row word, its opacity and whether the overlay shows, through
 * switches that cover every case.
 */
#include "app/Models/DictationStatus.hpp"

namespace dictello {

std::string label(DictationStatus status) {
  switch (status) {
    case DictationStatus::idle:
      return "READY";
    case DictationStatus::listening:
      return "LISTENING";
    case DictationStatus::processing:
      return "PROCESSING";
    case DictationStatus::finishing:
      return "FINISHING BEFORE QUIT";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer; it reads as
  // idle.
  return "READY";
}

double statusOpacity(DictationStatus status) {
  switch (status) {
    case DictationStatus::idle:
      return 0.3;
    case DictationStatus::listening:
      return 0.9;
    case DictationStatus::processing:
    case DictationStatus::finishing:
      return 0.5;
  }
  return 0.3;
}

bool showOverlay(DictationStatus status) {
  return status != DictationStatus::idle;
}

}  // namespace dictello
