/*
 * Parses the tiny fixture's model_config.yaml with NemoConfig and checks the shape, tokenizer file
 * and vocabulary it yields. It also checks the defaults and notes recorded for absent fields, the
 * refusals that name a field and its value, and the limits applied to the text before YAML
 * parsing. Each refusal case edits the fixture's text with one string replacement and expects an
 * ImportError holding a given fragment. The last test checks NemoVocabulary::checkPiece on single
 * pieces.
 */
#include "engine/Import/NemoConfig.hpp"

#include "engine/Import/ImportError.hpp"
#include "engine/Import/NemoVocabulary.hpp"

#include "platform/checkpoint/NemoArchive.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::import {
namespace {

// Opens the fixture archive in a scratch folder that goes away on return. It reads the config
// capped at NemoConfig::kMaxBytes, the same cap parse applies.
std::string fixtureConfig() {
  testsupport::TempDir scratch;
  const auto archive = platform::checkpoint::NemoArchive::open(
      std::string(PARAKEET_TINY_DIR) + "/parakeet-tiny-ref.nemo", scratch.path());
  return archive.read("model_config.yaml", NemoConfig::kMaxBytes);
}

// Replaces only the first occurrence. A missing fragment records a failure and returns the text
// unedited.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the fixture's config has no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// True when some note begins with `start`. rfind at position 0 is a starts-with test, so a note
// may run on past the prefix.
bool hasNote(const NemoConfig& config, const std::string& start) {
  return std::any_of(config.notes.begin(), config.notes.end(),
                     [&](const std::string& note) { return note.rfind(start, 0) == 0; });
}

TEST(NemoConfig, ReadsTheShapeTheTokenizerAndTheVocabulary) {
  const NemoConfig config = NemoConfig::parse(fixtureConfig());
  // Starts from a default SetShape, so every field not set here is compared against its default.
  conformer::SetShape expected;
  expected.melBins = 128;
  expected.width = 64;
  expected.layers = 2;
  expected.heads = 2;
  expected.subsamplingChannels = 32;
  expected.convKernel = 9;
  expected.vocabulary = 32;
  expected.predictionWidth = 32;
  expected.predictionLayers = 2;
  expected.jointWidth = 32;
  expected.jointOutputLayer = 2;  // the joint has dropout
  EXPECT_EQ(config.shape, expected);
  EXPECT_TRUE(config.useBiasGiven);
  ASSERT_TRUE(config.tokenizerModel);
  EXPECT_EQ(*config.tokenizerModel, "55601dc75900031f961ce0a8028950a5_tokenizer.model");
  ASSERT_EQ(config.pieces.size(), 32u);
  EXPECT_EQ(config.pieces[0], "<unk>");
  EXPECT_EQ(config.pieces[1], "\u2581c");
  // Fields NeMo's classes default, which the file leaves out.
  EXPECT_TRUE(hasNote(config, "preprocessor.preemph is absent: NeMo's default 0.97"));
}

TEST(NemoConfig, AbsentFlagsTakeNeMosDefaultsAndSaySo) {
  std::string text = replaced(fixtureConfig(), "  xscaling: true\n", "");
  text = replaced(text, "  use_bias: true\n", "");
  // Anchoring on encoder_hidden removes only the joint's dropout line. Without it, the output
  // layer index falls from 2 to 1.
  text = replaced(text, "    dropout: 0.2\n    encoder_hidden", "    encoder_hidden");
  const NemoConfig config = NemoConfig::parse(text);
  EXPECT_TRUE(config.shape.xscaling);
  EXPECT_TRUE(config.shape.useBias);
  EXPECT_FALSE(config.useBiasGiven);
  EXPECT_EQ(config.shape.jointOutputLayer, 1);  // no dropout: the output layer is joint_net.1
  EXPECT_TRUE(hasNote(config, "encoder.xscaling is absent: NeMo's default true is used"));
  EXPECT_TRUE(hasNote(config, "encoder.use_bias is absent: NeMo's default true is used"));
}

TEST(NemoConfig, RefusesWhatItDoesNotBuildNamingTheFieldAndTheValue) {
  const std::string base = fixtureConfig();
  struct Case {
    const char* name;
    std::string from, to;
    std::string error;
  };
  // Each case swaps one fragment of the fixture for a value parse does not build, or removes a
  // field. The expected text names the field in dotted form and, where there is one, the value as
  // written.
  const Case cases[] = {
      {"attention", "self_attention_model: rel_pos", "self_attention_model: abs_pos",
       "encoder.self_attention_model = abs_pos"},
      {"limited context", "  att_context_size:\n  - -1\n  - -1\n", "  att_context_size: [-1, 70]\n",
       "encoder.att_context_size = [-1, 70]"},
      {"subsampling", "subsampling: dw_striding", "subsampling: striding",
       "encoder.subsampling = striding"},
      {"subsampling factor", "subsampling_factor: 8", "subsampling_factor: 4",
       "encoder.subsampling_factor = 4"},
      {"normalisation", "normalize: per_feature", "normalize: all_features",
       "preprocessor.normalize = all_features"},
      {"window", "window: hann", "window: hamming", "preprocessor.window = hamming"},
      {"padding", "pad_to: 0", "pad_to: 16", "preprocessor.pad_to = 16"},
      {"norm", "conv_norm_type: batch_norm", "conv_norm_type: layer_norm",
       "encoder.conv_norm_type = layer_norm"},
      {"activation", "activation: relu", "activation: tanh", "joint.jointnet.activation = tanh"},
      {"durations", "  durations:\n  - 0\n  - 1\n  - 2\n  - 3\n  - 4\n  greedy:",
       "  durations: [0, 1, 2]\n  greedy:", "decoding.durations = [0, 1, 2]"},
      {"extra outputs absent", "  num_extra_outputs: 5\n", "",
       "joint.num_extra_outputs (NeMo's default 0)"},
      {"width absent", "  d_model: 64\n", "", "has no encoder.d_model"},
      {"heads", "n_heads: 2", "n_heads: 3", "encoder.n_heads = 3"},
      {"a width that is no number", "d_model: 64", "d_model: wide", "encoder.d_model = wide"},
      {"hybrid", "target: nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
       "target: nemo.collections.asr.models.hybrid_rnnt_ctc_bpe_models."
       "EncDecHybridRNNTCTCBPEModel",
       "hybrid TDT-CTC model"},
      {"another model", "target: nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
       "target: nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE",
       "target = nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE"},
      {"not YAML", "encoder:\n", "encoder: [unclosed\n", "not readable YAML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception other than ImportError escapes the catch and fails the test.
    try {
      NemoConfig::parse(replaced(base, c.from, c.to));
      ADD_FAILURE() << "accepted";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(NemoConfig, BoundsTheTextBeforeTheParserReadsIt) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"too large", std::string(NemoConfig::kMaxBytes + 1, ' '), "too large"},
      {"nested too deep", "a: " + std::string(100, '[') + std::string(100, ']'), "too deep"},
      {"not a map", "- 1\n- 2\n", "not a YAML map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      NemoConfig::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(NemoVocabulary, RefusesPiecesThatWouldPasteControls) {
  struct Case {
    const char* name;
    std::string piece;
    const char* error;  // null: accepted
  };
  // Index 7 goes with each piece and must appear in every refusal. C2 85 encodes U+0085, C0 AF is
  // an overlong encoding, ED A0 80 encodes a UTF-16 surrogate, and E2 96 stops inside a three-byte
  // sequence.
  const Case cases[] = {
      {"word piece", "\u2581hello", nullptr},
      {"accented", "\u00e9t\u00e9", nullptr},
      {"unknown", "<unk>", nullptr},
      {"escape", "\x1b[31m", "U+001B"},
      {"newline", "a\nb", "U+000A"},
      {"delete", "\x7f", "U+007F"},
      {"C1 control", "\xc2\x85", "U+0085"},
      {"right-to-left override", "a\u202eb", "U+202E"},
      {"isolate", "\u2067", "U+2067"},
      {"line separator", "\u2028", "U+2028"},
      {"paragraph separator", "\u2029", "U+2029"},
      {"not UTF-8", "\xff", "not UTF-8"},
      {"overlong", "\xc0\xaf", "not UTF-8"},
      {"surrogate", "\xed\xa0\x80", "not UTF-8"},
      {"cut short", "\xe2\x96", "not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null error means the piece must pass without throwing.
    if (!c.error) {
      EXPECT_NO_THROW(NemoVocabulary::checkPiece(c.piece, 7));
      continue;
    }
    try {
      NemoVocabulary::checkPiece(c.piece, 7);
      ADD_FAILURE() << "accepted";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("piece 7"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvane::import
