/*
 * Maps each Repo row to its fixed strings by switching on the row value, and builds the hub id and
 * checkpoint name from name(). The ASR name lists are built once, on the first call, and returned
 * by reference after that; getRequiredModelNames picks one of them by row.
 */
#include "engine/ModelNames.hpp"

namespace korvane {

namespace {
constexpr const char* kOwner = "nvidia";
}

std::string Repo::name() const {
  switch (value_) {
    case parakeet:
      return "parakeet-tdt-0.6b-v3";
    case parakeetV2:
      return "parakeet-tdt-0.6b-v2";
    case parakeetTdtCtc110m:
      return "parakeet-tdt_ctc-110m";
  }
  // Reached only for a value outside the three rows, which gets an empty name.
  return {};
}

std::string Repo::remotePath() const {
  // For parakeetV2 this gives "nvidia/parakeet-tdt-0.6b-v2".
  return std::string(kOwner) + "/" + name();
}

std::string Repo::checkpointName() const {
  return name() + ".nemo";
}

std::optional<std::string> Repo::subPath() const {
  return std::nullopt;
}

std::string Repo::folderName() const {
  switch (value_) {
    case parakeet:
      return "parakeet-tdt-0.6b-v3-coreml";
    case parakeetV2:
      return "parakeet-tdt-0.6b-v2-coreml";
    case parakeetTdtCtc110m:
      // The store folder has a hyphen where this row's hub name has an underscore.
      return "parakeet-tdt-ctc-110m";
  }
  return {};
}

std::string Repo::rawValue() const {
  switch (value_) {
    case parakeet:
      return "Telvora/parakeet-tdt-0.6b-v3-coreml";
    case parakeetV2:
      return "Telvora/parakeet-tdt-0.6b-v2-coreml";
    case parakeetTdtCtc110m:
      return "Telvora/parakeet-tdt-ctc-110m-coreml";
  }
  return {};
}

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (Repo repo : allCases()) {
    if (repo.rawValue() == rawValue) return repo;
  }
  return std::nullopt;
}

std::vector<Repo> Repo::allCases() {
  return {parakeet, parakeetV2, parakeetTdtCtc110m};
}

namespace ModelNames {

namespace ASR {

const std::vector<std::string>& requiredModels() {
  static const std::vector<std::string> names{preprocessorFile, encoderFile, decoderFile,
                                              jointFile};
  return names;
}

const std::vector<std::string>& requiredModelsFused() {
  static const std::vector<std::string> names{preprocessorFile, decoderFile, jointFile};
  return names;
}

const std::string& vocabulary(Repo repo) {
  return repo == Repo::parakeetTdtCtc110m ? vocabularyFileArray : vocabularyFile;
}

}  // namespace ASR

std::vector<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>&) {
  // The variant is ignored: the 110m row gets the three fused names, and every other row gets the
  // four.
  return repo == Repo::parakeetTdtCtc110m ? ASR::requiredModelsFused() : ASR::requiredModels();
}

}  // namespace ModelNames

}  // namespace korvane
