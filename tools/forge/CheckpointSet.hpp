#pragma once
// The model set a synthetic checkpoint imports into, written straight from the checkpoint's
// description, with no `.nemo` file written or read: the conformer graph writer over the
// tensors of SyntheticCheckpoint::describe() (their producers), handed to it through the
// importer's own CheckpointWeights, and the vocabulary read from the described tokenizer
// model as the importer reads it. Its models and vocabulary are those NemoImporter makes of
// SyntheticCheckpoint::write's file for the same shape and options. Stateless; safe from any
// thread (each call writes its own folder).

#include "tools/forge/SyntheticCheckpoint.hpp"

#include "engine/Conformer/SetShape.hpp"

#include <filesystem>

namespace forge {

class CheckpointSet {
 public:
  // Writes the set into `folder` (created as needed; models already there are replaced):
  // "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
  // "JointDecision.mlmodelc" and "parakeet_vocab.json". Returns the set's shape (the
  // options' layers applied). Throws as SyntheticCheckpoint::describe does,
  // korvane::import::ImportError for a tokenizer the importer would refuse, and
  // platform::Error when the folder cannot be written.
  static korvane::conformer::SetShape write(const std::filesystem::path& folder,
                                            korvane::conformer::SetShape shape,
                                            const SyntheticCheckpointOptions& options = {});
};

}  // namespace forge
