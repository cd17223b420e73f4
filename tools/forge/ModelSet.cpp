/*
 * Names each model role's compiled folder and label, and writes a model set to disk. write and
 * writeHubRepository only choose the destination, the layout's folder name under a store root or
 * its repository id under a hub root, and hand it to writeRepository. writeRepository creates that
 * folder, replaces each model's compiled folder with the builder's output, then writes the
 * vocabulary file beside them.
 */
#include "tools/forge/ModelSet.hpp"

#include "platform/base/Error.hpp"

#include <system_error>

namespace forge {

std::string_view compiledModelFolderName(ModelRole role) {
  switch (role) {
    case ModelRole::preprocessor:
      return "Preprocessor.mlmodelc";
    case ModelRole::encoder:
      return "Encoder.mlmodelc";
    case ModelRole::decoder:
      return "Decoder.mlmodelc";
    case ModelRole::joint:
      return "JointDecision.mlmodelc";
  }
  // Reached only for a value outside the four enumerators; the result is then empty.
  return "";
}

std::string_view roleName(ModelRole role) {
  switch (role) {
    case ModelRole::preprocessor:
      return "preprocessor";
    case ModelRole::encoder:
      return "encoder";
    case ModelRole::decoder:
      return "decoder";
    case ModelRole::joint:
      return "joint";
  }
  return "";
}

std::filesystem::path ModelSet::write(const std::filesystem::path& storeRoot) const {
  const auto folder = storeRoot / layout.folderName;
  writeRepository(folder);
  return folder;
}

std::filesystem::path ModelSet::writeHubRepository(const std::filesystem::path& hubRoot) const {
  const auto folder = hubRoot / layout.repositoryId;
  writeRepository(folder);
  return folder;
}

void ModelSet::writeRepository(const std::filesystem::path& repositoryFolder) const {
  std::error_code error;
  std::filesystem::create_directories(repositoryFolder, error);
  if (error) throw platform::fileError("Could not create the folder", repositoryFolder, error);
  for (const auto& [role, builder] : models) {
    const auto folder = repositoryFolder / compiledModelFolderName(role);
    // Clears any earlier copy of this model's folder first, so files from a previous write cannot
    // mix with the new ones. The map visits roles in enum order, preprocessor first.
    std::filesystem::remove_all(folder, error);
    builder.write(folder);
  }
  // Written last, after every model folder, from the set's vocabulary in its chosen form.
  VocabularyFile::write(repositoryFolder / VocabularyFile::kFileName, vocabulary, vocabularyForm);
}

}  // namespace forge
