// The checks of a set's models against each other and the sizes read from them, on the
// descriptions alone: a set of the importer's small shape (encoder frames of 64 values, a
// decoder 32 wide over 2 layers, a joint with "logits" [1, 38]) and departures from it.

#include "engine/ASR/ModelInterface.hpp"

#include "engine/ASR/AsrModels.hpp"
#include "engine/ModelNames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace names = ModelNames::ASR;
using platform::MLModelDescription;
using platform::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;
using ModelInterface::SetDescriptions;

// Short names for the two element types used in the descriptions.
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// One input or output of a model: its name, element type and shape.
struct Feature {
  const char* name;
  MLMultiArrayDataType type;
  Shape shape;
};

// Builds a description whose inputs and outputs are keyed by each feature's name.
MLModelDescription described(const std::vector<Feature>& inputs,
                             const std::vector<Feature>& outputs) {
  MLModelDescription description;
  for (const auto& f : inputs)
    description.inputDescriptionsByName[f.name] = {f.name, f.type, f.shape};
  for (const auto& f : outputs)
    description.outputDescriptionsByName[f.name] = {f.name, f.type, f.shape};
  return description;
}

// The base set every case starts from: frames of 64 values over 188 steps, and decoder state of 2
// layers 32 wide in h_in and c_in. Joint logits of 38 = V + 6 give V = 32 tokens, so the blank id
// read below is 32.
SetDescriptions smallSet() {
  return {
      {names::preprocessorFile,
       described({{"audio_signal", f32, {1, 240000}}, {"audio_length", i32, {1}}},
                 {{"mel", f32, {1, 80, 1501}}, {"mel_length", i32, {1}}})},
      {names::encoderFile,
       described({{"mel", f32, {1, 80, 1501}}, {"mel_length", i32, {1}}},
                 {{"encoder", f32, {1, 64, 188}}, {"encoder_length", i32, {1}}})},
      {names::decoderFile,
       described(
           {{"targets", i32, {1, 1}},
            {"target_length", i32, {1}},
            {"h_in", f32, {2, 1, 32}},
            {"c_in", f32, {2, 1, 32}}},
           {{"decoder", f32, {1, 32, 1}}, {"h_out", f32, {2, 1, 32}}, {"c_out", f32, {2, 1, 32}}})},
      {names::jointFile,
       described({{"encoder_step", f32, {1, 64, 1}}, {"decoder_step", f32, {1, 32, 1}}},
                 {{"token_id", i32, {1, 1, 1}},
                  {"token_prob", f32, {1, 1, 1}},
                  {"duration", i32, {1, 1, 1}},
                  {"logits", f32, {1, 38}}})},
  };
}

using Change = std::function<void(SetDescriptions&)>;

Change input(const std::string& model, const char* name, Shape shape) {
  // Captures by value, so the change can run on each fresh copy of the set.
  return [=](SetDescriptions& set) { set[model].inputDescriptionsByName[name].shape = shape; };
}

Change output(const std::string& model, const char* name, Shape shape) {
  // The output counterpart of input.
  return [=](SetDescriptions& set) { set[model].outputDescriptionsByName[name].shape = shape; };
}

Change both(Change first, Change second) {
  // Runs first before second, so the later change sees the earlier one and can override it.
  return [=](SetDescriptions& set) {
    first(set);
    second(set);
  };
}

// A fused set: the preprocessor gives the frames, and there is no encoder.
void fuse(SetDescriptions& set) {
  // The encoder's outputs are copied before its entry is erased; the other order would lose them.
  set[names::preprocessorFile].outputDescriptionsByName =
      set[names::encoderFile].outputDescriptionsByName;
  set.erase(names::encoderFile);
}

// As in-process models leave them.
void unstated(SetDescriptions& set) {
  for (auto& [file, model] : set) {
    // Every shape is emptied while names and types are kept; the checks then pass and the sizes
    // fall back to the given version.
    for (auto& [name, feature] : model.inputDescriptionsByName) feature.shape.clear();
    for (auto& [name, feature] : model.outputDescriptionsByName) feature.shape.clear();
  }
}

void withoutLogits(SetDescriptions& set) {
  // The checks still pass, and the blank id falls back to the version's.
  set[names::jointFile].outputDescriptionsByName.erase("logits");
}

// Returns the AsrModelsError's message, or no error when checkSet returns; any other exception
// escapes and fails the test.
std::string failure(const SetDescriptions& set, bool fused) {
  try {
    ModelInterface::checkSet(set, fused);
  } catch (const AsrModelsError& e) {
    return e.localizedDescription();
  }
  return "no error";
}

// The sizes as a list, which a failed expectation prints readably.
std::vector<std::int64_t> listed(const ModelDimensions& d) {
  // Order: encoder width, decoder width, decoder layers, blank id.
  return {d.encoderHiddenSize, d.decoderHiddenSize, d.decoderLayers, d.blankId};
}

// checkSet compares the models of one set with each other and throws AsrModelsError naming each
// shape that disagrees with what another model or the recognizer expects.
TEST(ModelInterfaceTest, ChecksTheModelsOfASetAgainstEachOther) {
  const std::string prefix = "Failed to load ASR models: ";
  struct Case {
    const char* name;
    Change change;
    std::string failure;  // after the prefix; "" for none
    bool fused = false;
  };
  // The cases show the rules. The encoder output may be [1, D, T] or [1, T, D], and either axis
  // may match the joint's encoder_step width. The decoder's width is the last axis of h_in and its
  // layers are the first. h_out and c_out must match what is fed back. The decoder output may be
  // [1, P, 1] or [1, 1, P]. Logits must be [1, V + 6] with room for a token. A missing model or
  // missing logits, or unstated shapes, skip the checks that need them.
  const Case cases[] = {
      {"the small set", [](SetDescriptions&) {}, ""},
      {"its frames time-major", output(names::encoderFile, "encoder", {1, 188, 64}), ""},
      {"frames of another count, one axis of the joint's width",
       output(names::encoderFile, "encoder", {1, 64, 190}), ""},
      {"its decoder output [1, 1, P]", output(names::decoderFile, "decoder", {1, 1, 32}), ""},
      {"no logits", withoutLogits, ""},
      {"shapes left unstated", unstated, ""},
      {"a joint for a decoder of 640 and no decoder",
       both(input(names::jointFile, "decoder_step", {1, 640, 1}),
            [](SetDescriptions& set) { set.erase(names::decoderFile); }),
       ""},
      {"a joint for a decoder of 640", input(names::jointFile, "decoder_step", {1, 640, 1}),
       "JointDecision.mlmodelc takes \u201cdecoder_step\u201d as [1, 640, 1], where the decoder "
       "is 32 wide (Decoder.mlmodelc takes \u201ch_in\u201d as [2, 1, 32])"},
      {"a joint for frames of 1024", input(names::jointFile, "encoder_step", {1, 1024, 1}),
       "JointDecision.mlmodelc takes \u201cencoder_step\u201d as [1, 1024, 1], where the "
       "encoder's frames are 64 wide (Encoder.mlmodelc gives \u201cencoder\u201d as [1, 64, 188])"},
      {"frames of no axis of the joint's width",
       output(names::encoderFile, "encoder", {1, 50, 190}),
       "JointDecision.mlmodelc takes \u201cencoder_step\u201d as [1, 64, 1], where the encoder's "
       "frames are not 64 wide (Encoder.mlmodelc gives \u201cencoder\u201d as [1, 50, 190])"},
      {"a fused set's frames against the joint",
       both(fuse, input(names::jointFile, "encoder_step", {1, 1024, 1})),
       "JointDecision.mlmodelc takes \u201cencoder_step\u201d as [1, 1024, 1], where the "
       "encoder's frames are 64 wide (Preprocessor.mlmodelc gives \u201cencoder\u201d as [1, 64, "
       "188])",
       true},
      {"a joint step that is no column", input(names::jointFile, "encoder_step", {1, 32, 2}),
       "JointDecision.mlmodelc takes \u201cencoder_step\u201d as [1, 32, 2], where the recognizer "
       "gives [1, D, 1]"},
      {"a decoder step that is no column", input(names::jointFile, "decoder_step", {1, 1, 32}),
       "JointDecision.mlmodelc takes \u201cdecoder_step\u201d as [1, 1, 32], where the recognizer "
       "gives [1, P, 1]"},
      {"a state of another form", input(names::decoderFile, "h_in", {1, 2, 32}),
       "Decoder.mlmodelc takes \u201ch_in\u201d as [1, 2, 32], where the recognizer gives "
       "[L, 1, P]"},
      {"a cell state of other layers", input(names::decoderFile, "c_in", {1, 1, 32}),
       "Decoder.mlmodelc takes \u201cc_in\u201d as [1, 1, 32], where the recognizer gives "
       "[2, 1, 32] as it gives \u201ch_in\u201d"},
      {"a state given back of another width", output(names::decoderFile, "c_out", {2, 1, 64}),
       "Decoder.mlmodelc gives \u201cc_out\u201d as [2, 1, 64], where the recognizer gives it "
       "back as \u201cc_in\u201d [2, 1, 32]"},
      {"a decoder output of another width", output(names::decoderFile, "decoder", {1, 64, 1}),
       "Decoder.mlmodelc gives \u201cdecoder\u201d as [1, 64, 1], where the recognizer reads "
       "[1, 32, 1] or [1, 1, 32] (the width of \u201ch_in\u201d)"},
      {"logits without a token", output(names::jointFile, "logits", {1, 6}),
       "JointDecision.mlmodelc gives \u201clogits\u201d as [1, 6], where the recognizer reads "
       "[1, V + 6]: V tokens, the blank and 5 durations"},
      {"every mismatch named",
       both(output(names::decoderFile, "h_out", {2, 1, 640}),
            input(names::jointFile, "decoder_step", {1, 640, 1})),
       "Decoder.mlmodelc gives \u201ch_out\u201d as [2, 1, 640], where the recognizer gives it "
       "back as \u201ch_in\u201d [2, 1, 32]; JointDecision.mlmodelc takes "
       "\u201cdecoder_step\u201d as [1, 640, 1], where the decoder is 32 wide (Decoder.mlmodelc "
       "takes \u201ch_in\u201d as [2, 1, 32])"},
  };
  // Each case starts from a fresh small set, so changes never leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDescriptions set = smallSet();
    c.change(set);
    // Every mismatch is reported after the common prefix, and several are joined by a semicolon.
    EXPECT_EQ(failure(set, c.fused), c.failure.empty() ? "no error" : prefix + c.failure);
  }
}

// dimensions reads the four sizes from the descriptions and takes any it cannot read from the
// fallback version.
TEST(ModelInterfaceTest, ReadsTheSizesTheModelsState) {
  // Fallback sizes are those of the v3 and tdtCtc110m versions, used for whatever the descriptions
  // leave unknown.
  const ModelDimensions v3 = AsrModelVersion(AsrModelVersion::v3).dimensions();
  const ModelDimensions fusedVersion = AsrModelVersion(AsrModelVersion::tdtCtc110m).dimensions();
  struct Case {
    const char* name;
    Change change;
    ModelDimensions fallback;
    ModelDimensions read;
    bool fused = false;
  };
  // Traced: the small set reads 64, 32, 2 and blank 32, from logits 38 - 6. Frames [1, 188, 188]
  // give 188 although the joint says 64, since both axes agree. [1, 50, 190] reads the joint's 50.
  // Without h_in and c_in the width comes from decoder_step and the layers, 1, from the fallback.
  // Without usable logits the blank is the fallback's 8192.
  const Case cases[] = {
      {"the small set", [](SetDescriptions&) {}, v3, {64, 32, 2, 32}},
      {"time-major frames",
       output(names::encoderFile, "encoder", {1, 188, 64}),
       v3,
       {64, 32, 2, 32}},
      {"frames of 188 values",
       output(names::encoderFile, "encoder", {1, 188, 188}),
       v3,
       {188, 32, 2, 32}},
      {"frames of another count: the joint's width",
       both(output(names::encoderFile, "encoder", {1, 50, 190}),
            input(names::jointFile, "encoder_step", {1, 50, 1})),
       v3,
       {50, 32, 2, 32}},
      {"a fused set", fuse, fusedVersion, {64, 32, 2, 32}, true},
      {"a decoder that takes no state: the joint's width, the version's layers",
       [](SetDescriptions& set) {
         set[names::decoderFile].inputDescriptionsByName.erase("h_in");
         set[names::decoderFile].inputDescriptionsByName.erase("c_in");
       },
       fusedVersion,
       {64, 32, 1, 32}},
      {"no logits: the version's blank", withoutLogits, v3, {64, 32, 2, 8192}},
      {"logits without a token: the version's blank",
       output(names::jointFile, "logits", {1, 6}),
       v3,
       {64, 32, 2, 8192}},
      {"no models", [](SetDescriptions& set) { set.clear(); }, v3, v3},
      {"shapes left unstated", unstated, fusedVersion, fusedVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDescriptions set = smallSet();
    c.change(set);
    // With fused set, the frames are read from the preprocessor's outputs, where fuse moved them.
    EXPECT_EQ(listed(ModelInterface::dimensions(set, c.fused, c.fallback)), listed(c.read));
  }
}

}  // namespace
}  // namespace korvane
