#pragma once
// The catalogue of model repositories on the model hub (Repo) and the file names that make
// up a recognizer model set (ModelNames::ASR). Every repository id, store folder name and
// model file name of the engine is spelled here and nowhere else.
// Everything here is constant and may be read from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A repository of the model hub, with where it lives there and in the local store. Each is
// NVIDIA's: it holds the version's NeMo checkpoint, which the engine imports into a set; a hub
// (or the local hub double) may instead hold a set in the runtime's format under the same id.
class Repo {
 public:
  enum Value { parakeet, parakeetV2, parakeetTdtCtc110m };

  constexpr Repo(Value value) : value_(value) {}

  // The repository's name on the hub, e.g. "parakeet-tdt-0.6b-v3".
  std::string name() const;
  // The hub repository id, "owner/name", e.g. "nvidia/parakeet-tdt-0.6b-v3".
  std::string remotePath() const;
  // The checkpoint the repository holds, at its top: name() + ".nemo".
  std::string checkpointName() const;
  // A folder inside the repository that listing and download are confined to; nothing
  // means the whole repository.
  std::optional<std::string> subPath() const;
  // The repository's folder in the model store, e.g. "parakeet-tdt-0.6b-v3-coreml".
  std::string folderName() const;
  // The text that settings store for the row, e.g. "Telvora/parakeet-tdt-0.6b-v3-coreml":
  // fixed for good, whatever the repository's id on the hub becomes.
  std::string rawValue() const;

  // The row whose raw value is exactly this text (letter case included), else nothing.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  // Every row, in declaration order.
  static std::vector<Repo> allCases();

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(Repo a, Repo b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

namespace ModelNames {

// The file inside every compiled model folder (".mlmodelc") that holds the model; a folder
// without it holds no model.
inline const std::string compiledModelDataFile = "coremldata.bin";

// The file beside the models of a set imported from a checkpoint that names the model, its
// source and its licence.
inline const std::string noticeFile = "NOTICE";

namespace ASR {

inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string preprocessorFile = preprocessor + ".mlmodelc";
inline const std::string encoderFile = encoder + ".mlmodelc";
inline const std::string decoderFile = decoder + ".mlmodelc";
inline const std::string jointFile = joint + ".mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
inline const std::string vocabularyFileArray = "parakeet_vocab.json";

// The four compiled models of a set: Preprocessor, Encoder, Decoder, JointDecision.
const std::vector<std::string>& requiredModels();
// The three of a fused set, whose preprocessor also encodes: no Encoder.
const std::vector<std::string>& requiredModelsFused();

// The vocabulary file name of a repository.
const std::string& vocabulary(Repo repo);

}  // namespace ASR

// The compiled-model file names that must be present in the repository's store folder
// before it counts as downloaded, in the order Preprocessor, Encoder, Decoder,
// JointDecision. The variant is accepted for every row and changes nothing for these.
std::vector<std::string> getRequiredModelNames(Repo repo,
                                               const std::optional<std::string>& variant);

}  // namespace ModelNames

}  // namespace korvane

template <>
struct std::hash<korvane::Repo> {
  std::size_t operator()(korvane::Repo repo) const noexcept {
    return std::hash<int>()(static_cast<int>(repo.value()));
  }
};
