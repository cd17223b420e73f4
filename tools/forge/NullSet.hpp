#pragma once
// The smallest model set the engine can run: every frame decodes to blank, so every
// recording gives an empty text. For the plumbing around recognition (loading, warm-up,
// the store, the hub). Its encoder takes "mel_length" from the preprocessor's outputs and
// "audio_signal" from the preprocessor's inputs, as a model may. Stateless.

#include "tools/forge/Layout.hpp"
#include "tools/forge/ModelSet.hpp"
#include "tools/forge/VocabularyFile.hpp"

namespace forge {

class NullSet {
 public:
  // Preprocessor: "mel_length" = audio_length / 160 + 1. Encoder: zero "encoder" [1, H, 188],
  // "encoder_length" = ceil(mel_length / 8). Decoder: zero "decoder" [1, 640, 1], the state
  // passed through. Joint: blank with probability 1 and duration bin 4.
  static ModelSet build(const Layout& layout, VocabularyForm form = VocabularyForm::array);
};

}  // namespace forge
