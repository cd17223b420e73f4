#pragma once
// The failures the transcription service raises itself: no recognizer is available after
// loading on demand, or the capture's sample rate cannot be used.
// An immutable value; safe to share between threads.

#include "platform/base/Error.hpp"

namespace dictello {

class TranscriptionError : public platform::Error {
 public:
  enum class Case { modelNotLoaded, invalidSampleRate };

  // "Speech model not loaded".
  static TranscriptionError modelNotLoaded();
  // A rate that is not a finite number of hertz within the range a capture device can
  // deliver; the description names the rate.
  static TranscriptionError invalidSampleRate(double sampleRate);

  Case errorCase() const { return case_; }

 private:
  TranscriptionError(Case c, std::string description);
  Case case_;
};

}  // namespace dictello
