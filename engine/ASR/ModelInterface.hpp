#pragma once
// ModelInterface: what the recognizer gives each model of a set and what it reads back, by
// name, element type and rank; the check of a loaded model against that, and of the set's
// models against each other; and the sizes the recognizer reads from them. The set's loader
// runs the checks, so that a model of another interface fails its load (as the folder's
// contents at fault) rather than every recognition after it.
// Stateless; may be called from any thread.

#include "engine/ASR/ModelDimensions.hpp"
#include "engine/Shared/ASRConstants.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <map>
#include <string>

namespace korvane::ModelInterface {

// The models of one set known so far, by their file names of ModelNames::ASR.
using SetDescriptions = std::map<std::string, platform::MLModelDescription>;

// The frames of one encoder output: a 15-second window of 80 ms frames, rounded up.
inline constexpr std::int64_t kWindowFrames =
    ASRConstants::calculateEncoderFrames(ASRConstants::maxModelSamples);
// The joint's durations, after the blank in its "logits" [1, V + 6].
inline constexpr std::int64_t kDurations = 5;

// Throws AsrModelsError::loadingFailed, naming modelFile and every mismatch, when the model
// does not fit the recognizer: an input the recognizer does not give it, or gives with another
// element type or rank; an output the recognizer reads that it does not give, or gives with
// another element type or rank. Outputs nothing reads are allowed. modelFile is one of the file
// names of ModelNames::ASR; a split set's encoder takes what its preprocessor gives and what
// the preprocessor takes, so `preprocessor` is that model's description (and is only read for
// the encoder of a split set).
void check(const std::string& modelFile, const platform::MLModelDescription& description,
           bool fusedEncoder, const platform::MLModelDescription* preprocessor = nullptr);

// Throws AsrModelsError::loadingFailed, naming every mismatch and the model it is in, when
// the sizes the models state do not fit each other (shapes left unstated are not checked):
//  - the decoder takes "h_in" [L, 1, P] and "c_in" of the same shape, gives "h_out" and
//    "c_out" of that shape (they are its next "h_in" and "c_in") and "decoder" [1, P, 1] or
//    [1, 1, P];
//  - the joint takes "decoder_step" [1, P, 1] of the decoder's P and "encoder_step" [1, D, 1]
//    of the frames' D (the encoder's "encoder", or the fused preprocessor's, [1, D, T] or
//    [1, T, D]: D is the axis besides the window's 188 frames, or either axis when neither
//    is 188), and gives "logits", if at all, as [1, V + 6].
// Only the models that are there are checked.
void checkSet(const SetDescriptions& models, bool fusedEncoder);

// The sizes the set's models state, each one `fallback`'s where none does: D from the
// encoding's "encoder" (its axis besides the window's 188 frames), else the joint's
// "encoder_step"; P and L from the decoder's "h_in", else P from the joint's "decoder_step";
// the blank from the joint's "logits" [1, V + 6] (V tokens, the blank, the durations) as V,
// as the imported sets give them; the other sets have their version's blank. Never throws: a
// set the checks would refuse still gets sizes, and its models fail where the recognizer
// meets them.
ModelDimensions dimensions(const SetDescriptions& models, bool fusedEncoder,
                           const ModelDimensions& fallback);

}  // namespace korvane::ModelInterface
