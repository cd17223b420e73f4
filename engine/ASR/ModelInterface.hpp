#pragma once
// ModelInterface: what the recognizer gives each model of a set and what it reads back, by
// name, element type and rank, and the check of a loaded model against that. The set's loader
// runs the check, so that a model of another interface fails its load (as the folder's
// contents at fault) rather than every recognition after it.
// Stateless; may be called from any thread.

#include "platform/coreml/MLModelDescription.hpp"

#include <string>

namespace korvane::ModelInterface {

// Throws AsrModelsError::loadingFailed, naming modelFile and every mismatch, when the model
// does not fit the recognizer: an input the recognizer does not give it, or gives with another
// element type or rank; an output the recognizer reads that it does not give, or gives with
// another element type or rank. Outputs nothing reads are allowed. modelFile is one of the file
// names of ModelNames::ASR; a split set's encoder takes what its preprocessor gives and what
// the preprocessor takes, so `preprocessor` is that model's description (and is only read for
// the encoder of a split set).
void check(const std::string& modelFile, const platform::MLModelDescription& description,
           bool fusedEncoder, const platform::MLModelDescription* preprocessor = nullptr);

}  // namespace korvane::ModelInterface
