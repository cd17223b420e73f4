#pragma once
// The failure of the audio capture service's preparation when the input device reports
// no usable format (no rate or no channels), as it does when the microphone may not be used.
// An immutable value; safe to share between threads.

#include "platform/base/Error.hpp"

namespace dictello {

class AudioError : public platform::Error {
 public:
  enum class Case { formatError };

  static AudioError formatError() { return AudioError(Case::formatError); }
  Case errorCase() const { return case_; }

 private:
  explicit AudioError(Case c);
  Case case_;
};

}  // namespace dictello
