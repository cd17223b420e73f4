// Each fault variant of a tone set changes the one attribute it names and nothing else.
#include "tools/forge/ToneSet.hpp"

#include "platform/base/Error.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/ReferenceDecoding.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using forge::Fault;
using forge::Layout;
using forge::ModelRole;
using forge::ToneSet;
using forgetest::LoadedSet;
using platform::MLFeatureDescription;
using platform::MLModelDescription;
using platform::MLMultiArrayDataType;

// The shape of a healthy joint output; the two-elements case checks that token_id keeps it while
// only the named output grows.
const std::vector<std::int64_t> kJointOutput = {1, 1, 1};

// Reads a model's declared output description, not a prediction; at() throws when the name is
// absent, so use it only for outputs the case expects to exist.
const MLFeatureDescription& output(LoadedSet& set, ModelRole role, const std::string& name) {
  return set.model(role).modelDescription().outputDescriptionsByName.at(name);
}

// Runs the joint once on a frame where no tone starts.
std::shared_ptr<platform::MLFeatureProvider> runJoint(LoadedSet& set, const Layout& layout) {
  // The encoder step's width follows the layout, while the decoder step's width is always
  // forge::kDecoderHiddenSize.
  auto encoderStep =
      forgetest::array({1, layout.encoderHiddenSize, 1}, MLMultiArrayDataType::float32);
  auto decoderStep =
      forgetest::array({1, forge::kDecoderHiddenSize, 1}, MLMultiArrayDataType::float32);
  platform::MLDictionaryFeatureProvider input({{"encoder_step", forgetest::feature(encoderStep)},
                                               {"decoder_step", forgetest::feature(decoderStep)}});
  return set.model(ModelRole::joint).prediction(input);
}

// Runs the decoder once with a single target and its length; h_in and c_in have one slice per
// decoder layer of the layout.
std::shared_ptr<platform::MLFeatureProvider> runDecoder(LoadedSet& set, const Layout& layout) {
  auto targets = forgetest::array({1, 1}, MLMultiArrayDataType::int32);
  auto length = forgetest::array({1}, MLMultiArrayDataType::int32);
  auto h = forgetest::array({layout.decoderLayers, 1, forge::kDecoderHiddenSize},
                            MLMultiArrayDataType::float32);
  auto c = forgetest::array({layout.decoderLayers, 1, forge::kDecoderHiddenSize},
                            MLMultiArrayDataType::float32);
  platform::MLDictionaryFeatureProvider input({{"targets", forgetest::feature(targets)},
                                               {"target_length", forgetest::feature(length)},
                                               {"h_in", forgetest::feature(h)},
                                               {"c_in", forgetest::feature(c)}});
  return set.model(ModelRole::decoder).prediction(input);
}

// Encodes one model window of zero samples, enough to read the encoder's actual outputs.
std::shared_ptr<platform::MLFeatureProvider> encodeSilence(LoadedSet& set) {
  return set.encode(std::vector<float>(forge::kModelSamples, 0.0f), 16000);
}

// One fault, the models it is allowed to change, and a check that observes the fault through
// descriptions and predictions.
struct Case {
  const char* name;
  Fault fault;
  std::vector<ModelRole> changed;  // the models whose description may differ from the healthy set's
  std::function<void(LoadedSet&, const Layout&)> check;
};

// Each case writes its faulted set to its own folder and loads it. The case's check then runs.
// Finally, every role not listed in changed must have input and output descriptions equal to those
// of a healthy set.
TEST(FaultTest, EachVariantChangesTheAttributeItNames) {
  const Case cases[] = {
      {"duration bin out of range",
       Fault::durationBinOutOfRange(),
       {ModelRole::joint},
       [](LoadedSet& set, const Layout& layout) {
         EXPECT_EQ(runJoint(set, layout)->featureValue("duration")->multiArrayValue()->value(0), 5);
       }},
      {"decoder output shape",
       Fault::decoderOutputShape(),
       {ModelRole::decoder},
       [](LoadedSet& set, const Layout& layout) {
         // The output is declared with two frames instead of one, and the prediction agrees: 1 ×
         // 640 × 2 = 1280 elements.
         EXPECT_EQ(output(set, ModelRole::decoder, "decoder").shape,
                   (std::vector<std::int64_t>{1, 640, 2}));
         EXPECT_EQ(runDecoder(set, layout)->featureValue("decoder")->multiArrayValue()->count(),
                   1280);
       }},
      {"float16 encoder output",
       Fault::encoderOutputFloat16(),
       {ModelRole::encoder},
       [](LoadedSet& set, const Layout&) {
         // The declared type and the array actually produced are both float16.
         EXPECT_EQ(output(set, ModelRole::encoder, "encoder").dataType,
                   MLMultiArrayDataType::float16);
         EXPECT_EQ(encodeSilence(set)->featureValue("encoder")->multiArrayValue()->dataType(),
                   MLMultiArrayDataType::float16);
       }},
      {"missing joint output",
       Fault::missingOutput(ModelRole::joint, "token_prob"),
       {ModelRole::joint},
       [](LoadedSet& set, const Layout& layout) {
         // token_prob is absent from both the description and the prediction, while token_id is
         // still there, so only the named output was removed.
         EXPECT_EQ(set.model(ModelRole::joint)
                       .modelDescription()
                       .outputDescriptionsByName.count("token_prob"),
                   0u);
         auto outputs = runJoint(set, layout);
         EXPECT_FALSE(outputs->featureValue("token_prob").has_value());
         EXPECT_TRUE(outputs->featureValue("token_id").has_value());
       }},
      {"missing encoder length",
       Fault::missingOutput(ModelRole::encoder, "encoder_length"),
       {ModelRole::encoder},
       [](LoadedSet& set, const Layout&) {
         // Only encoder_length disappears; the encoder output itself is still produced.
         auto outputs = encodeSilence(set);
         EXPECT_FALSE(outputs->featureValue("encoder_length").has_value());
         EXPECT_TRUE(outputs->featureValue("encoder").has_value());
       }},
      {"joint output with two elements",
       Fault::jointOutputTwoElements("token_prob"),
       {ModelRole::joint},
       [](LoadedSet& set, const Layout& layout) {
         // token_prob is declared {1, 1, 2} and the prediction has 2 elements to match.
         EXPECT_EQ(output(set, ModelRole::joint, "token_prob").shape,
                   (std::vector<std::int64_t>{1, 1, 2}));
         EXPECT_EQ(runJoint(set, layout)->featureValue("token_prob")->multiArrayValue()->count(),
                   2);
         EXPECT_EQ(output(set, ModelRole::joint, "token_id").shape, kJointOutput);
       }},
      {"encoder input nobody provides",
       Fault::unprovidedEncoderInput("attention_mask"),
       {ModelRole::encoder},
       [](LoadedSet& set, const Layout&) {
         // attention_mask is declared as an encoder input, but the preprocessor neither produces
         // nor takes it, so nothing in the set can supply it.
         const auto& inputs =
             set.model(ModelRole::encoder).modelDescription().inputDescriptionsByName;
         EXPECT_EQ(inputs.count("attention_mask"), 1u);
         const auto& preprocessor = set.model(ModelRole::preprocessor).modelDescription();
         EXPECT_EQ(preprocessor.outputDescriptionsByName.count("attention_mask"), 0u);
         EXPECT_EQ(preprocessor.inputDescriptionsByName.count("attention_mask"), 0u);
       }},
      {"decoder fails on its third call",
       Fault::failOnCall(ModelRole::decoder, 3),
       {},
       [](LoadedSet& set, const Layout& layout) {
         // The set counts calls: the first two succeed, the third throws platform::Error and the
         // fourth succeeds again, so the fault fires on call 3 only. The case lists no changed
         // models because all descriptions stay healthy.
         EXPECT_NO_THROW(runDecoder(set, layout));
         EXPECT_NO_THROW(runDecoder(set, layout));
         EXPECT_THROW(runDecoder(set, layout), platform::Error);
         EXPECT_NO_THROW(runDecoder(set, layout));
       }},
      {"encoder length 1",
       Fault::encoderLength(1),
       {ModelRole::encoder},
       [](LoadedSet& set, const Layout&) {
         // A full window of silence reports an encoder length of 1.
         EXPECT_EQ(encodeSilence(set)->featureValue("encoder_length")->multiArrayValue()->value(0),
                   1);
       }},
  };

  const Layout layout = Layout::v2();
  testsupport::TempDir healthyStore;
  // The healthy set is written and loaded once and serves as the reference for every case.
  LoadedSet healthy(ToneSet().write(healthyStore.path()), layout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge::ToneSetOptions options;
    options.fault = c.fault;
    // Each case gets its own TempDir, which is deleted at the end of the iteration, so faulted
    // sets never share files.
    testsupport::TempDir store;
    LoadedSet set(ToneSet(options).write(store.path()), layout);
    c.check(set, layout);
    for (auto role :
         {ModelRole::preprocessor, ModelRole::encoder, ModelRole::decoder, ModelRole::joint}) {
      // Models the fault is allowed to change are skipped; every other model must match the
      // healthy one exactly.
      if (std::find(c.changed.begin(), c.changed.end(), role) != c.changed.end()) continue;
      const MLModelDescription& want = healthy.model(role).modelDescription();
      const MLModelDescription& got = set.model(role).modelDescription();
      EXPECT_EQ(got.inputDescriptionsByName, want.inputDescriptionsByName) << forge::roleName(role);
      EXPECT_EQ(got.outputDescriptionsByName, want.outputDescriptionsByName)
          << forge::roleName(role);
    }
  }
}

// A fused layout has no Encoder.mlmodelc, so the float16 encoder fault shows up on the
// preprocessor's "encoder" output instead.
TEST(FaultTest, EncoderFaultsOfAFusedSetLandInItsPreprocessor) {
  forge::ToneSetOptions options{Layout::fused()};
  options.fault = Fault::encoderOutputFloat16();
  testsupport::TempDir store;
  LoadedSet set(ToneSet(options).write(store.path()), options.layout);
  EXPECT_EQ(output(set, ModelRole::preprocessor, "encoder").dataType,
            MLMultiArrayDataType::float16);
  EXPECT_FALSE(
      std::filesystem::exists(store.path() / "parakeet-tdt-ctc-110m" / "Encoder.mlmodelc"));

  options.fault = Fault::unprovidedEncoderInput();
  // For the fused layout, constructing the ToneSet with this fault already throws, before anything
  // is written.
  EXPECT_THROW(ToneSet{options}, platform::Error);
}

// The slow sets only add work: they recognise what the healthy set recognises.
TEST(FaultTest, SlowSetsDecodeAsTheHealthyOne) {
  const ToneSet healthy;
  const auto recording = healthy.synthesize(forge::Schedule::parse("_:3 hel:3 lo:3 _:10"));
  testsupport::TempDir store;
  const auto expected =
      LoadedSet(healthy.write(store / "healthy"), healthy.layout()).recognise(recording).ids;
  // If the expected ids were empty, an equal result would prove nothing, so the test stops here.
  ASSERT_FALSE(expected.empty());
  for (const Fault& fault : {Fault::slowPrediction(3), Fault::slowLoad(3)}) {
    forge::ToneSetOptions options;
    options.fault = fault;
    const ToneSet slow(options);
    // Each slow kind is written to its own subfolder of the same store, so the sets never
    // overwrite each other or the healthy one.
    const auto folder = store / (fault.kind == Fault::Kind::slowLoad ? "load" : "prediction");
    EXPECT_EQ(LoadedSet(slow.write(folder), slow.layout()).recognise(recording).ids, expected);
  }
}

TEST(FaultTest, TextFormsParse) {
  const std::pair<const char*, Fault> cases[] = {
      {"none", Fault::none()},
      {"duration-bin", Fault::durationBinOutOfRange()},
      {"missing:joint:duration", Fault::missingOutput(ModelRole::joint, "duration")},
      {"fail:decoder:3", Fault::failOnCall(ModelRole::decoder, 3)},
      {"encoder-length:0", Fault::encoderLength(0)},
      {"two-elements:token_id", Fault::jointOutputTwoElements("token_id")},
      {"slow-prediction:40", Fault::slowPrediction(40)},
      {"slow-load:40", Fault::slowLoad(40)},
  };
  // Each text form must parse to the same Fault that its factory builds, compared with ==.
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Fault::parse(text), fault);
  }
  // These inputs must throw: an empty string, a fail without a count, an unknown role, a count
  // that is not a number, and encoder-length without a value.
  for (const char* bad : {"", "fail:decoder", "fail:mixer:3", "fail:decoder:x", "encoder-length"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Fault::parse(bad), platform::Error);
  }
}

}  // namespace
