/*
 * Checks, when a model set loads, that each model's declared inputs and outputs match what the
 * recognizer gives and reads. It also reads the set's sizes from the shapes the models state.
 * check compares one model's description with its rows in kInterface and throws one loading error
 * listing every mismatch; a split encoder is compared with the preprocessor's outputs plus the
 * preprocessor's own inputs instead. checkSet compares shapes across models: the decoder's state
 * with its outputs, and the joint's step inputs with the decoder's and encoder's widths.
 * dimensions builds ModelDimensions from the same stated shapes, keeping the fallback's value
 * wherever a shape is absent or unstated.
 */
#include "engine/ASR/ModelInterface.hpp"

#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/ShapeText.hpp"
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
// given is an input the recognizer supplies to the model; read is an output it takes from the
// model.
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
    // AsrManager::executeMLInferenceWithTimings with EncoderFrameView: frames [1, D, T] or
    // [1, T, D] of Float32; the length is read as a number from its first element, whatever
    // its type and shape.
    {Part::encoding, Direction::read, {"encoder", f32, 3}},
    {Part::encoding, Direction::read, {"encoder_length", std::nullopt, 0}},
    // TdtDecoderV3::runDecoder: the token [1, 1], its length [1], the state [L, 1, P]; the
    // output [1, P, 1] or [1, 1, P] (populatePreparedDecoderProjection) and the state
    // written into the state's own [L, 1, P] arrays (TdtDecoderState::update). The sizes
    // are the set's own (checkSet).
    {Part::decoder, Direction::given, {"targets", i32, 2}},
    {Part::decoder, Direction::given, {"target_length", i32, 1}},
    {Part::decoder, Direction::given, {"h_in", f32, 3}},
    {Part::decoder, Direction::given, {"c_in", f32, 3}},
    {Part::decoder, Direction::read, {"decoder", f32, 3}},
    {Part::decoder, Direction::read, {"h_out", f32, 3}},
    {Part::decoder, Direction::read, {"c_out", f32, 3}},
    // TdtDecoderV3::runJointPrepared: one encoder frame [1, D, 1] and the decoder's output
    // [1, P, 1]; the decision written into [1, 1, 1] backings of these types. A "logits"
    // output is not read; only its shape tells the blank (dimensions).
    {Part::joint, Direction::given, {"encoder_step", f32, 3}},
    {Part::joint, Direction::given, {"decoder_step", f32, 3}},
    {Part::joint, Direction::read, {"token_id", i32, 3}},
    {Part::joint, Direction::read, {"token_prob", f32, 3}},
    {Part::joint, Direction::read, {"duration", i32, 3}},
};

// Returns the table's rows for one part and direction, in table order.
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

// A missing type or a rank of 0 matches anything on that count. An unstated shape has size 0, so
// it fails any wanted rank other than 0.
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
  // Every input the model declares must be one the recognizer gives. Inputs the recognizer would
  // give but the model does not declare are not reported.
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
  // Every output the recognizer reads must be declared and fit; outputs the model gives beyond
  // these are ignored.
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

// The shape of a feature the model states, or null (absent, or its shape left unstated as
// in-process models may).
const std::vector<std::int64_t>* statedShape(
    const std::map<std::string, platform::MLFeatureDescription>& features, const char* name) {
  const auto found = features.find(name);
  // An unstated (empty) shape is treated like an absent feature, so no shape comparison runs on
  // it.
  if (found == features.end() || found->second.shape.empty()) return nullptr;
  return &found->second.shape;
}

const std::vector<std::int64_t>* statedInput(const platform::MLModelDescription* model,
                                             const char* name) {
  // A null description, meaning a file absent from the set, also gives null, so callers can chain
  // lookups on optional models.
  return model ? statedShape(model->inputDescriptionsByName, name) : nullptr;
}

const std::vector<std::int64_t>* statedOutput(const platform::MLModelDescription* model,
                                              const char* name) {
  return model ? statedShape(model->outputDescriptionsByName, name) : nullptr;
}

bool positive(const std::vector<std::int64_t>& shape) {
  for (std::int64_t extent : shape) {
    if (extent < 1) return false;
  }
  return true;
}

// [L, 1, P]
bool isState(const std::vector<std::int64_t>& shape) {
  return shape.size() == 3 && shape[1] == 1 && positive(shape);
}

// [1, W, 1]
bool isStep(const std::vector<std::int64_t>& shape) {
  return shape.size() == 3 && shape[0] == 1 && shape[2] == 1 && positive(shape);
}

// [1, V + 6] with at least one token.
bool isLogits(const std::vector<std::int64_t>& shape) {
  // The kDurations duration columns plus the blank column take kDurations + 1 columns. A width of
  // kDurations + 2 is the smallest that passes, with exactly one token.
  return shape.size() == 2 && shape[0] == 1 && shape[1] > kDurations + 1;
}

// D of "encoder" [1, D, T] or [1, T, D]: the axis besides the window's frames.
std::optional<std::int64_t> frameWidth(const std::vector<std::int64_t>& shape) {
  if (shape.size() != 3 || !positive(shape)) return std::nullopt;
  // Axis 2 is tried first, so when both axes equal kWindowFrames, D is taken from axis 1.
  if (shape[2] == kWindowFrames) return shape[1];
  if (shape[1] == kWindowFrames) return shape[2];
  return std::nullopt;
}

const platform::MLModelDescription* find(const SetDescriptions& models, const std::string& file) {
  const auto found = models.find(file);
  return found == models.end() ? nullptr : &found->second;
}

const std::string& encodingFile(bool fusedEncoder) {
  return fusedEncoder ? ModelNames::ASR::preprocessorFile : ModelNames::ASR::encoderFile;
}

std::string quotedShape(const char* name, const std::vector<std::int64_t>& shape) {
  return inQuotes(name) + " as " + shapeList(shape);
}

void checkDecoder(const platform::MLModelDescription& decoder, std::vector<std::string>& found) {
  const std::string& file = ModelNames::ASR::decoderFile;
  const auto* h = statedInput(&decoder, "h_in");
  // Every other decoder shape is compared against h_in, so with h_in absent or unstated nothing
  // here is checked.
  if (!h) return;
  if (!isState(*h)) {
    found.push_back(file + " takes " + quotedShape("h_in", *h) +
                    ", where the recognizer gives [L, 1, P]");
    // A malformed h_in gives no usable width, so the comparisons below are skipped.
    return;
  }
  if (const auto* c = statedInput(&decoder, "c_in"); c && *c != *h) {
    found.push_back(file + " takes " + quotedShape("c_in", *c) + ", where the recognizer gives " +
                    shapeList(*h) + " as it gives " + inQuotes("h_in"));
  }
  // Each state output must have exactly h_in's shape, because the recognizer feeds it back as the
  // next call's input.
  for (const auto& [output, input] : {std::pair{"h_out", "h_in"}, std::pair{"c_out", "c_in"}}) {
    if (const auto* given = statedOutput(&decoder, output); given && *given != *h) {
      found.push_back(file + " gives " + quotedShape(output, *given) +
                      ", where the recognizer gives it back as " + inQuotes(input) + " " +
                      shapeList(*h));
    }
  }
  // P is h_in's last axis, and the decoder output may hold it in the middle or the last position.
  // For example, h_in [2, 1, 640] accepts decoder [1, 640, 1] or [1, 1, 640].
  const std::int64_t width = (*h)[2];
  if (const auto* output = statedOutput(&decoder, "decoder");
      output && *output != std::vector<std::int64_t>{1, width, 1} &&
      *output != std::vector<std::int64_t>{1, 1, width}) {
    found.push_back(file + " gives " + quotedShape("decoder", *output) +
                    ", where the recognizer reads " + shapeList({1, width, 1}) + " or " +
                    shapeList({1, 1, width}) + " (the width of " + inQuotes("h_in") + ")");
  }
}

void checkJoint(const platform::MLModelDescription& joint,
                const platform::MLModelDescription* decoder,
                const platform::MLModelDescription* encoding, const std::string& encodingName,
                std::vector<std::string>& found) {
  const std::string& file = ModelNames::ASR::jointFile;
  if (const auto* logits = statedOutput(&joint, "logits"); logits && !isLogits(*logits)) {
    found.push_back(file + " gives " + quotedShape("logits", *logits) +
                    ", where the recognizer reads [1, V + 6]: V tokens, the blank and " +
                    std::to_string(kDurations) + " durations");
  }
  if (const auto* step = statedInput(&joint, "decoder_step")) {
    // The decoder description may be null; then h is null and only the step's own form is checked.
    const auto* h = statedInput(decoder, "h_in");
    if (!isStep(*step)) {
      found.push_back(file + " takes " + quotedShape("decoder_step", *step) +
                      ", where the recognizer gives [1, P, 1]");
    } else if (h && isState(*h) && (*h)[2] != (*step)[1]) {
      found.push_back(file + " takes " + quotedShape("decoder_step", *step) +
                      ", where the decoder is " + std::to_string((*h)[2]) + " wide (" +
                      ModelNames::ASR::decoderFile + " takes " + quotedShape("h_in", *h) + ")");
    }
  }
  if (const auto* step = statedInput(&joint, "encoder_step")) {
    const auto* frames = statedOutput(encoding, "encoder");
    if (!isStep(*step)) {
      found.push_back(file + " takes " + quotedShape("encoder_step", *step) +
                      ", where the recognizer gives [1, D, 1]");
    } else if (frames && frames->size() == 3) {
      const std::int64_t width = (*step)[1];
      const auto framed = frameWidth(*frames);
      // When the window axis is found, its D must equal the step width. Otherwise either axis 1 or
      // axis 2 matching the width is accepted. For example, a step [1, W, 1] fits frames [1, W, N]
      // or [1, N, W] for any N other than kWindowFrames.
      const bool fits = framed ? *framed == width : (*frames)[1] == width || (*frames)[2] == width;
      if (!fits) {
        found.push_back(file + " takes " + quotedShape("encoder_step", *step) +
                        ", where the encoder's frames are " +
                        (framed ? std::to_string(*framed) : "not " + std::to_string(width)) +
                        " wide (" + encodingName + " gives " + quotedShape("encoder", *frames) +
                        ")");
      }
    }
  }
}

}  // namespace

void check(const std::string& modelFile, const platform::MLModelDescription& description,
           bool fusedEncoder, const platform::MLModelDescription* preprocessor) {
  namespace names = ModelNames::ASR;
  std::vector<Feature> given;
  std::vector<Feature> read;
  if (modelFile == names::preprocessorFile) {
    given = rows(Part::preprocessor, Direction::given);
    // A fused preprocessor must also produce the encoder outputs. A split preprocessor's outputs
    // are not checked here, since they become the encoder's given list.
    if (fusedEncoder) read = rows(Part::encoding, Direction::read);
  } else if (modelFile == names::encoderFile) {
    // The preprocessor's outputs first: an input of both names is taken from them.
    if (preprocessor) {
      for (const auto& [name, output] : preprocessor->outputDescriptionsByName)
        given.push_back(describedFeature(output));
    }
    // The preprocessor's own inputs are offered too, unless one of its outputs already has that
    // name. With no preprocessor description, both audio rows from the table are offered.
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
    // Files other than the four named models pass without any check.
    return;
  }
  const auto found = mismatches(description, given, read);
  if (found.empty()) return;
  std::string text = modelFile;
  // Every mismatch goes into one error: the file name first, then the mismatches separated by
  // semicolons.
  for (std::size_t i = 0; i < found.size(); ++i) text += (i == 0 ? " " : "; ") + found[i];
  throw AsrModelsError::loadingFailed(text);
}

void checkSet(const SetDescriptions& models, bool fusedEncoder) {
  namespace names = ModelNames::ASR;
  std::vector<std::string> found;
  const auto* decoder = find(models, names::decoderFile);
  // Each cross-model check runs only for models present in the set. The joint's comparisons allow
  // the decoder or encoding model to be absent.
  if (decoder) checkDecoder(*decoder, found);
  if (const auto* joint = find(models, names::jointFile)) {
    const std::string& encoding = encodingFile(fusedEncoder);
    checkJoint(*joint, decoder, find(models, encoding), encoding, found);
  }
  if (found.empty()) return;
  std::string text;
  // No file prefix is added, because each message already names its own file.
  for (std::size_t i = 0; i < found.size(); ++i) text += (i == 0 ? "" : "; ") + found[i];
  throw AsrModelsError::loadingFailed(text);
}

ModelDimensions dimensions(const SetDescriptions& models, bool fusedEncoder,
                           const ModelDimensions& fallback) {
  namespace names = ModelNames::ASR;
  const auto* decoder = find(models, names::decoderFile);
  const auto* joint = find(models, names::jointFile);
  ModelDimensions read = fallback;

  const auto* frames = statedOutput(find(models, encodingFile(fusedEncoder)), "encoder");
  const auto* encoderStep = statedInput(joint, "encoder_step");
  // D comes from the encoder's frames when a window axis is found, else from a well-formed
  // encoder_step. If neither is available, the fallback's D stays.
  if (const auto width = frames ? frameWidth(*frames) : std::nullopt) {
    read.encoderHiddenSize = *width;
  } else if (encoderStep && isStep(*encoderStep)) {
    read.encoderHiddenSize = (*encoderStep)[1];
  }

  const auto* h = statedInput(decoder, "h_in");
  const auto* decoderStep = statedInput(joint, "decoder_step");
  // h_in gives both L and P; decoder_step gives only P and keeps the fallback's L.
  if (h && isState(*h)) {
    read.decoderLayers = (*h)[0];
    read.decoderHiddenSize = (*h)[2];
  } else if (decoderStep && isStep(*decoderStep)) {
    read.decoderHiddenSize = (*decoderStep)[1];
  }

  if (const auto* logits = statedOutput(joint, "logits"); logits && isLogits(*logits)) {
    // The blank is the column after the tokens. For example, a logits width of V + kDurations + 1
    // gives blankId V, one past the pieces 0 through V − 1.
    read.blankId = logits->back() - kDurations - 1;
  }
  return read;
}

}  // namespace korvane::ModelInterface
