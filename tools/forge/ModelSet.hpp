#pragma once
// A model set ready to be written: the graphs of its compiled models, its vocabulary and
// its layout. Writing lays it out exactly as a hub repository holds it: the folders
// "Preprocessor.mlmodelc", "Encoder.mlmodelc" (split layouts only), "Decoder.mlmodelc",
// "JointDecision.mlmodelc", each with its "coremldata.bin", and "parakeet_vocab.json".
// Owns the graphs. Thread safety: one thread at a time.

#include "tools/forge/Layout.hpp"
#include "tools/forge/VocabularyFile.hpp"

#include "platform/coreml/file/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace forge {

enum class ModelRole { preprocessor, encoder, decoder, joint };

// "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc" or "JointDecision.mlmodelc".
std::string_view compiledModelFolderName(ModelRole role);
// "preprocessor", "encoder", "decoder" or "joint".
std::string_view roleName(ModelRole role);

struct ModelSet {
  Layout layout;
  std::map<ModelRole, platform::ModelBuilder> models;
  std::map<std::int32_t, std::string> vocabulary;
  VocabularyForm vocabularyForm = VocabularyForm::array;

  // Writes the set into `storeRoot`/<layout.folderName> (created as needed; models already
  // there are replaced) and returns that folder. Throws platform::Error on a write failure.
  std::filesystem::path write(const std::filesystem::path& storeRoot) const;
  // Writes the set as a hub serves it: into `hubRoot`/<owner>/<name> of the layout's
  // repository id; returns that folder.
  std::filesystem::path writeHubRepository(const std::filesystem::path& hubRoot) const;
  // Writes the set's files straight into `repositoryFolder`.
  void writeRepository(const std::filesystem::path& repositoryFolder) const;
};

}  // namespace forge
