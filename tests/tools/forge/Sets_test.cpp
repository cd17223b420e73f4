// The store layout of written sets, the null set and the full-width benchmark sets.
#include "tools/forge/BenchmarkSet.hpp"
#include "tools/forge/NullSet.hpp"
#include "tools/forge/ToneSet.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/ReferenceDecoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>

namespace {

using forge::Layout;
using forge::ModelRole;
using platform::MLMultiArrayDataType;

// Looks up the declared shape of a named output in the loaded model's description. `at` throws
// when the name is absent, so a missing output ends the test with an exception rather than a shape
// mismatch.
std::vector<std::int64_t> outputShape(forgetest::LoadedSet& set, ModelRole role,
                                      const std::string& name) {
  return set.model(role).modelDescription().outputDescriptionsByName.at(name).shape;
}

// Each layout is written twice, once into a store folder and once as a hub repository under its
// repository name. Both folders are then held to the same checks, so the two writes must lay out
// the same compiled models and vocabulary.
TEST(SetsTest, SetsAreWrittenAsTheHubHoldsThem) {
  struct Case {
    Layout layout;
    const char* folder;
    const char* repository;
    // False only for the fused layout, whose set has no Encoder model of its own.
    bool hasEncoder;
  };
  const Case cases[] = {
      {Layout::v2(), "parakeet-tdt-0.6b-v2-coreml", "nvidia/parakeet-tdt-0.6b-v2", true},
      {Layout::v3(), "parakeet-tdt-0.6b-v3-coreml", "nvidia/parakeet-tdt-0.6b-v3", true},
      {Layout::fused(), "parakeet-tdt-ctc-110m", "nvidia/parakeet-tdt_ctc-110m", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    testsupport::TempDir store;
    const forge::ModelSet set = forge::NullSet::build(c.layout);
    const auto stored = set.write(store.path() / "Models");
    const auto served = set.writeHubRepository(store.path() / "hub");
    EXPECT_EQ(stored, store.path() / "Models" / c.folder);
    EXPECT_EQ(served, store.path() / "hub" / c.repository);
    // Every folder needs compiled Preprocessor, Decoder and JointDecision models. An Encoder must
    // exist exactly when the case says so.
    for (const auto& folder : {stored, served}) {
      for (const char* model :
           {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / model / "coremldata.bin")) << model;
      }
      EXPECT_EQ(std::filesystem::exists(folder / "Encoder.mlmodelc" / "coremldata.bin"),
                c.hasEncoder);
      const auto vocabulary =
          nlohmann::json::parse(testsupport::readFile(folder / "parakeet_vocab.json"));
      ASSERT_TRUE(vocabulary.is_array());
      // The vocabulary array's length equals the layout's blankId, so no entry is written for the
      // blank id itself.
      EXPECT_EQ(vocabulary.size(), static_cast<std::size_t>(c.layout.blankId));
    }
  }
}

// The object form keys each piece by its id as a decimal string, so the tone set's 1024 pieces
// become 1024 members.
TEST(SetsTest, VocabularyComesInBothForms) {
  forge::ToneSetOptions options;
  options.vocabularyForm = forge::VocabularyForm::object;
  const forge::ToneSet set(options);
  testsupport::TempDir store;
  const auto json =
      nlohmann::json::parse(testsupport::readFile(set.write(store.path()) / "parakeet_vocab.json"));
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 1024u);
  const std::int32_t hel = set.tokenIds("hel")[0];
  EXPECT_EQ(json.at(std::to_string(hel)), "\u2581hel");
  // A second id that tokenIds gives for "hel" maps to the same text. The object form can hold one
  // piece under more than one id.
  EXPECT_EQ(json.at(std::to_string(set.tokenIds("hel", 1)[0])), "\u2581hel");

  // Ids 0 to 2 have no gap. The array form lists the values in id order, and the object form keys
  // the same values by id.
  const std::map<std::int32_t, std::string> words = {{0, "a"}, {1, "b"}, {2, "\u2581c"}};
  EXPECT_EQ(forge::VocabularyFile::encode(words, forge::VocabularyForm::array),
            "[\"a\",\"b\",\"\u2581c\"]");
  EXPECT_EQ(forge::VocabularyFile::encode(words, forge::VocabularyForm::object),
            "{\"0\":\"a\",\"1\":\"b\",\"2\":\"\u2581c\"}");
  // The array form needs every id from 0 upward: with ids {0, 2}, id 1 has no slot, so encoding
  // throws platform::Error.
  EXPECT_THROW(forge::VocabularyFile::encode({{0, "a"}, {2, "c"}}, forge::VocabularyForm::array),
               platform::Error);
}

// For every layout, a null set yields no tokens. `fed` holds only blankId, which is the single
// value the decoder was given. The encoder output is 1 × encoderHiddenSize × 188 frames.
TEST(SetsTest, NullSetDecodesEverythingToBlank) {
  for (const auto& layout : {Layout::v2(), Layout::v3(), Layout::fused()}) {
    SCOPED_TRACE(layout.name);
    testsupport::TempDir store;
    forgetest::LoadedSet set(forge::NullSet::build(layout).write(store.path()), layout);
    const forge::ToneSet tones(forge::ToneSetOptions{layout});
    const auto decoded =
        set.recognise(tones.synthesize(forge::Schedule::parse("_:3 hel:3 lo:3 _:10")));
    EXPECT_TRUE(decoded.ids.empty());
    EXPECT_EQ(decoded.fed, std::vector<std::int32_t>{layout.blankId});
    // In a fused layout the preprocessor itself produces the "encoder" output, so its shape is
    // read from that model.
    EXPECT_EQ(outputShape(set, layout.fusedEncoder ? ModelRole::preprocessor : ModelRole::encoder,
                          "encoder"),
              (std::vector<std::int64_t>{1, layout.encoderHiddenSize, 188}));
    // Only layouts with a separate encoder have an encoder model whose inputs can be checked.
    if (!layout.fusedEncoder) {
      // The encoder takes "audio_signal" from the preprocessor's inputs.
      EXPECT_EQ(set.model(ModelRole::encoder)
                    .modelDescription()
                    .inputDescriptionsByName.count("audio_signal"),
                1u);
    }
  }
}

// Benchmark sets are loaded within BenchmarkSet::memoryLimit. Their compiled files must stay
// small, yet their outputs have full width: an encoder output of 1×1024×188 and a decoder h_out of
// 2×1×640.
TEST(SetsTest, BenchmarkSetsHaveTheFullWidths) {
  struct Case {
    Layout layout;
    std::int64_t vocabulary;
  };
  for (const auto& c : {Case{Layout::v2(), 1025}, Case{Layout::v3(), 8193}}) {
    SCOPED_TRACE(c.layout.name);
    testsupport::TempDir store;
    const auto folder = forge::BenchmarkSet::build(c.layout).write(store.path());
    // Only the coremldata.bin files are summed. The limit is 64 KiB across all models of the set.
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().filename() == "coremldata.bin")
        bytes += entry.file_size();
    }
    EXPECT_LT(bytes, 64u * 1024);  // weights are generated at load, not stored
    forgetest::LoadedSet set(folder, c.layout, forge::BenchmarkSet::memoryLimit);
    EXPECT_EQ(outputShape(set, ModelRole::encoder, "encoder"),
              (std::vector<std::int64_t>{1, 1024, 188}));
    EXPECT_EQ(outputShape(set, ModelRole::decoder, "h_out"),
              (std::vector<std::int64_t>{2, 1, 640}));
    // A constant 0.25 input of 32000 samples gives the set something to decode. Only the range of
    // the ids is checked, not which ids come out.
    const auto decoded = set.recognise(std::vector<float>(32000, 0.25f));
    for (std::int32_t id : decoded.ids) {
      EXPECT_GE(id, 0);
      // For v2, vocabulary 1025 gives the bound 1024, so ids 0 to 1023 pass.
      EXPECT_LT(id, c.vocabulary - 1);
    }
  }
}

// Stored as blobs, a benchmark set's weights take the values the loader makes of the compact
// constants: the same set either way gives the same outputs, bit for bit. A narrow conformer
// (the full-width one stores 2.4 GB) and the stand-in, whose decoder and joint are full width.
TEST(SetsTest, BlobWeightsGiveWhatMadeWeightsGive) {
  // A narrow v2 layout: 64-wide hidden size, blank id 32 and one decoder layer. This keeps the
  // conformer case small.
  Layout narrow = Layout::v2();
  narrow.encoderHiddenSize = 64;
  narrow.blankId = 32;
  narrow.decoderLayers = 1;
  struct Case {
    const char* name;
    Layout layout;
    bool conformer;
  };
  for (const auto& c : {Case{"conformer", narrow, true}, Case{"stand-in", Layout::v2(), false}}) {
    SCOPED_TRACE(c.name);
    std::map<forge::WeightForm, forgetest::Decoded> decoded;
    std::map<forge::WeightForm, std::vector<float>> encoded;
    // The same options build the set twice, changing only the weight form, so any difference in
    // outputs comes from how the constants are stored.
    for (auto form : {forge::WeightForm::made, forge::WeightForm::blob}) {
      forge::BenchmarkSetOptions options;
      options.conformer = c.conformer;
      options.featureChannels = 16;
      options.encoderLayers = 2;
      options.weights = form;
      const forge::ModelSet set = forge::BenchmarkSet::build(c.layout, options);
      // Blob: every constant of more than one element is one; made: none is.
      for (const auto& [role, builder] : set.models) {
        const auto bytes = builder.serialize();
        const auto file = platform::ModelFile::decode(bytes.data(), bytes.size());
        for (const auto& constant : file.constants) {
          // Single-element constants are skipped. The form rule is checked only for constants of
          // more than one element.
          if (constant.type.count() == 1) continue;
          EXPECT_EQ(constant.kind == platform::ModelFile::ConstantKind::blob,
                    form == forge::WeightForm::blob)
              << forge::roleName(role);
        }
      }
      testsupport::TempDir store;
      forgetest::LoadedSet loaded(set.write(store.path()), c.layout);
      // A fixed seed of 7 gives both weight forms the same input samples.
      std::mt19937 generator(7);
      std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
      std::vector<float> samples(static_cast<std::size_t>(forge::kModelSamples));
      for (auto& s : samples) s = uniform(generator);
      const auto output = loaded.encode(samples, static_cast<std::int32_t>(forge::kModelSamples));
      const auto& encoder = *output->featureValue("encoder")->multiArrayValue();
      for (std::int64_t i = 0; i < encoder.count(); ++i)
        encoded[form].push_back(static_cast<float>(encoder.value(i)));
      decoded[form] = loaded.decode(encoder, forge::kModelFrames, forge::kModelFrames);
    }
    const auto& made = decoded[forge::WeightForm::made];
    const auto& blob = decoded[forge::WeightForm::blob];
    // A non-empty decode keeps the equality checks below from passing trivially on two empty
    // results.
    EXPECT_FALSE(made.ids.empty());
    // Exact vector equality on floats: the encoder outputs must match bit for bit, not within a
    // tolerance.
    EXPECT_EQ(encoded[forge::WeightForm::blob], encoded[forge::WeightForm::made]);
    EXPECT_EQ(blob.ids, made.ids);
    EXPECT_EQ(blob.frames, made.frames);
    EXPECT_EQ(blob.durations, made.durations);
    EXPECT_EQ(blob.probabilities, made.probabilities);
    EXPECT_EQ(blob.h, made.h);
    EXPECT_EQ(blob.c, made.c);
  }
}

}  // namespace
