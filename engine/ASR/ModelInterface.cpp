#include "engine/ASR/ModelInterface.hpp"

#include "engine/ASR/AsrModels.hpp"
#include "engine/ModelNames.hpp"
#include "platform/base/PrintableText.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::ModelInterface {
namespace {

using platform::MLMultiArrayDataType;

// One array the recognizer gives a model or reads from it. No type: any element type will do;
// rank 0: any rank (a model's inputs and outputs have rank 1 or more).
struct Feature {
  std::string_view name;
  std::optional<MLMultiArrayDataType> type;
  std::size_t rank;
};

// The model a row is about. `encoding` is the one whose outputs the decoding reads: the
// encoder of a split set, the preprocessor of a fused one.
enum class Part { preprocessor, encoding, decoder, joint };
enum class Direction { given, read };

struct Row {
  Part part;
  Direction direction;
  Feature feature;
};

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// The recognizer's side of every model, as its code gives and reads the arrays. A split set's
// encoder takes whatever its preprocessor gives, and the preprocessor's own inputs besides
// (AsrManager::prepareEncoderInput), so its inputs follow from the preprocessor's description
// rather than from rows here.
constexpr Row kInterface[] = {
    // AsrManager::preparePreprocessorInput: the audio [1, n] and its length [1].
    {Part::preprocessor, Direction::given, {"audio_signal", f32, 2}},
    {Part::preprocessor, Direction::given, {"audio_length", i32, 1}},
    // AsrManager::executeMLInferenceWithTimings with EncoderFrameView: frames [1, H, T] or
    // [1, T, H] of Float32; the length is read as a number from its first element, whatever
    // its type and shape.
    {Part::encoding, Direction::read, {"encoder", f32, 3}},
    {Part::encoding, Direction::read, {"encoder_length", std::nullopt, 0}},
    // TdtDecoderV3::runDecoder: the token [1, 1], its length [1], the state [L, 1, 640]; the
    // output [1, 640, 1] or [1, 1, 640] (populatePreparedDecoderProjection) and the state
    // written into the state's own [L, 1, 640] arrays (TdtDecoderState::update).
    {Part::decoder, Direction::given, {"targets", i32, 2}},
    {Part::decoder, Direction::given, {"target_length", i32, 1}},
    {Part::decoder, Direction::given, {"h_in", f32, 3}},
    {Part::decoder, Direction::given, {"c_in", f32, 3}},
    {Part::decoder, Direction::read, {"decoder", f32, 3}},
    {Part::decoder, Direction::read, {"h_out", f32, 3}},
    {Part::decoder, Direction::read, {"c_out", f32, 3}},
    // TdtDecoderV3::runJointPrepared: one encoder frame [1, H, 1] and the decoder's output
    // [1, 640, 1]; the decision written into [1, 1, 1] backings of these types.
    {Part::joint, Direction::given, {"encoder_step", f32, 3}},
    {Part::joint, Direction::given, {"decoder_step", f32, 3}},
    {Part::joint, Direction::read, {"token_id", i32, 3}},
    {Part::joint, Direction::read, {"token_prob", f32, 3}},
    {Part::joint, Direction::read, {"duration", i32, 3}},
};

std::vector<Feature> rows(Part part, Direction direction) {
  std::vector<Feature> features;
  for (const Row& row : kInterface) {
    if (row.part == part && row.direction == direction) features.push_back(row.feature);
  }
  return features;
}

Feature describedFeature(const platform::MLFeatureDescription& description) {
  return {description.name, description.dataType, description.shape.size()};
}

bool fits(const Feature& wanted, const platform::MLFeatureDescription& found) {
  return (!wanted.type || *wanted.type == found.dataType) &&
         (wanted.rank == 0 || wanted.rank == found.shape.size());
}

std::string inQuotes(std::string_view name) {
  return "\u201c" + platform::printable(name) + "\u201d";
}

std::string kindText(std::optional<MLMultiArrayDataType> type, std::size_t rank) {
  std::string text = type ? std::string(platform::describe(*type)) : "any type";
  if (rank != 0) text += " of rank " + std::to_string(rank);
  return text;
}

std::string kindText(const platform::MLFeatureDescription& found) {
  return kindText(found.dataType, found.shape.size());
}

std::vector<std::string> mismatches(const platform::MLModelDescription& description,
                                    const std::vector<Feature>& given,
                                    const std::vector<Feature>& read) {
  std::vector<std::string> found;
  for (const auto& [name, input] : description.inputDescriptionsByName) {
    const Feature* wanted = nullptr;
    for (const Feature& feature : given) {
      if (feature.name == name) wanted = &feature;
    }
    if (!wanted) {
      found.push_back("takes an input " + inQuotes(name) + " that the recognizer does not give it");
    } else if (!fits(*wanted, input)) {
      found.push_back("takes " + inQuotes(name) + " as " + kindText(input) +
                      ", where the recognizer gives " + kindText(wanted->type, wanted->rank));
    }
  }
  for (const Feature& wanted : read) {
    const auto output = description.outputDescriptionsByName.find(std::string(wanted.name));
    if (output == description.outputDescriptionsByName.end()) {
      found.push_back("gives no output " + inQuotes(wanted.name));
    } else if (!fits(wanted, output->second)) {
      found.push_back("gives " + inQuotes(wanted.name) + " as " + kindText(output->second) +
                      ", where the recognizer reads " + kindText(wanted.type, wanted.rank));
    }
  }
  return found;
}

}  // namespace

void check(const std::string& modelFile, const platform::MLModelDescription& description,
           bool fusedEncoder, const platform::MLModelDescription* preprocessor) {
  namespace names = ModelNames::ASR;
  std::vector<Feature> given;
  std::vector<Feature> read;
  if (modelFile == names::preprocessorFile) {
    given = rows(Part::preprocessor, Direction::given);
    if (fusedEncoder) read = rows(Part::encoding, Direction::read);
  } else if (modelFile == names::encoderFile) {
    // The preprocessor's outputs first: an input of both names is taken from them.
    if (preprocessor) {
      for (const auto& [name, output] : preprocessor->outputDescriptionsByName)
        given.push_back(describedFeature(output));
    }
    for (const Feature& feature : rows(Part::preprocessor, Direction::given)) {
      if (!preprocessor ||
          !preprocessor->outputDescriptionsByName.contains(std::string(feature.name))) {
        given.push_back(feature);
      }
    }
    read = rows(Part::encoding, Direction::read);
  } else if (modelFile == names::decoderFile) {
    given = rows(Part::decoder, Direction::given);
    read = rows(Part::decoder, Direction::read);
  } else if (modelFile == names::jointFile) {
    given = rows(Part::joint, Direction::given);
    read = rows(Part::joint, Direction::read);
  } else {
    return;
  }
  const auto found = mismatches(description, given, read);
  if (found.empty()) return;
  std::string text = modelFile;
  for (std::size_t i = 0; i < found.size(); ++i) text += (i == 0 ? " " : "; ") + found[i];
  throw AsrModelsError::loadingFailed(text);
}

}  // namespace korvane::ModelInterface
