// Synthetic checkpoints against the real one in the fixture: the same form, the same
// pickle, NeMo's own window and filter bank, and values in the ranges a trained model has.
#include "tools/forge/SyntheticCheckpoint.hpp"

#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/NemoArchive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace conformer = korvane::conformer;
using forge::ElementType;
using forge::SyntheticCheckpoint;

// Path of the real .nemo checkpoint, taken from the FIXTURE_NEMO macro.
const std::string kFixture = FIXTURE_NEMO;

// The weights' zip of a .nemo, and its entries by name.
struct Weights {
  // Owns the whole tar archive. `zip` and every entry's data are views into this string.
  std::string archive;
  std::string_view zip;
  std::map<std::string, nemotest::ZipEntry> entries;
  // Keeps the zip's directory order, so the layout can be compared entry by entry with the
  // fixture.
  std::vector<nemotest::ZipEntry> ordered;

  // The tar member "./model_weights.ckpt" is itself a zip. Its entries are indexed by name and
  // also kept in their original order.
  explicit Weights(std::string file) : archive(std::move(file)) {
    zip = nemotest::tarMember(archive, "./model_weights.ckpt");
    ordered = nemotest::zipDirectory(zip).entries;
    for (const auto& e : ordered) entries[e.name] = e;
  }
  std::string_view data(const std::string& name) const {
    // Entries sit under the "model_weights/" prefix. `at` throws for an unknown name.
    return entries.at("model_weights/" + name).data;
  }
  // Storage n as doubles, whatever its element type.
  std::vector<double> values(std::size_t n, ElementType type) const {
    // Elements are read little-endian, one element size at a time. Trailing bytes too few for a
    // whole element are ignored.
    const std::string_view bytes = data("data/" + std::to_string(n));
    std::vector<double> out;
    const auto size = static_cast<std::size_t>(forge::elementBytes(type));
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
      const auto bits = nemotest::little(bytes, at, static_cast<int>(size));
      float f = 0;
      if (type == ElementType::float32) std::memcpy(&f, &bits, 4);
      if (type == ElementType::float16) f = platform::halfToFloat(static_cast<std::uint16_t>(bits));
      if (type == ElementType::bfloat16) {
        // bfloat16 is the high half of a float32, so its 16 bits are shifted up. For example,
        // 0x3F80 becomes 0x3F800000, which is 1.0f.
        const auto high = static_cast<std::uint32_t>(bits << 16);
        std::memcpy(&f, &high, 4);
      }
      out.push_back(type == ElementType::int64 ? static_cast<double>(bits) : f);
    }
    return out;
  }
};

// Storage n holds tensor n: every tensor has its own, numbered in state-dict order.
std::size_t storageOf(const conformer::SetShape& shape, const std::string& key) {
  // A key's position in checkpointTensors is its storage number. A missing key records a failure
  // and returns specs.size().
  const auto specs = conformer::checkpointTensors(shape);
  const auto it =
      std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.key == key; });
  EXPECT_NE(it, specs.end()) << key;
  return static_cast<std::size_t>(it - specs.begin());
}

TEST(SyntheticCheckpoint, TheTinyCheckpointHasTheFixturesFormAndPickle) {
  struct Case {
    const char* name;
    ElementType type;
    bool gzip;
  };
  // Each float type is written once without gzip, and float32 is also written gzipped. The gzipped
  // archive is unpacked before reading.
  const Case cases[] = {{"float32", ElementType::float32, false},
                        {"float16", ElementType::float16, false},
                        {"bfloat16", ElementType::bfloat16, false},
                        {"gzip", ElementType::float32, true}};
  const Weights fixture(testsupport::readFile(kFixture));
  const auto shape = SyntheticCheckpoint::tiny();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    forge::SyntheticCheckpointOptions options;
    options.floatType = c.type;
    options.gzip = c.gzip;
    SyntheticCheckpoint::write(temp / "tiny.nemo", shape, options);
    const std::string file = testsupport::readFile(temp / "tiny.nemo");
    const Weights written(c.gzip ? nemotest::gunzip(file) : file);

    std::vector<std::string> names;
    // Tar blocks of type 'x' (pax extended headers) are skipped. Six names remain: the root, three
    // tokenizer artifacts, the config and the weights.
    for (const auto& b : nemotest::tarBlocks(written.archive))
      if (b.type != 'x') names.push_back(b.name);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "./");
    EXPECT_EQ(names[4], "./model_config.yaml");
    EXPECT_EQ(names[5], "./model_weights.ckpt");
    // The three tokenizer artifacts, each under its own 32-hex prefix, named in the config.
    const std::string config(nemotest::tarMember(written.archive, "./model_config.yaml"));
    std::vector<std::string> artifacts(names.begin() + 1, names.begin() + 4);
    // Each artifact name is "./", 32 hex digits and "_", which is 35 characters. Sorting on what
    // follows gives tokenizer.model, tokenizer.vocab, vocab.txt, matching the order of `suffixes`
    // and `fields`.
    std::sort(artifacts.begin(), artifacts.end(),
              [](const auto& a, const auto& b) { return a.substr(35) < b.substr(35); });
    const char* suffixes[] = {"tokenizer.model", "tokenizer.vocab", "vocab.txt"};
    const char* fields[] = {"model_path", "spe_tokenizer_vocab", "vocab_path"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::regex_match(artifacts[i],
                                   std::regex("\\./[0-9a-f]{32}_" + std::string(suffixes[i]))))
          << artifacts[i];
      // The config names each artifact on a two-space-indented line as "nemo:" plus the member
      // name without its leading "./".
      EXPECT_NE(
          config.find(std::string("  ") + fields[i] + ": nemo:" + artifacts[i].substr(2) + "\n"),
          std::string::npos);
    }
    // The first artifact in sorted order, tokenizer.model, holds the serialized model of 32
    // placeholder pieces.
    EXPECT_EQ(nemotest::tarMember(written.archive, artifacts[0]),
              forge::SentencePieceModel::serialize(forge::SentencePieceModel::placeholders(32)));

    if (c.type == ElementType::float32) {
      // Byte for byte the pickle NeMo wrote, and the zip's layout entry for entry.
      EXPECT_EQ(written.zip.size(), 1213761u);
      EXPECT_EQ(written.data("data.pkl"), fixture.data("data.pkl"));
      ASSERT_EQ(written.ordered.size(), fixture.ordered.size());
      for (std::size_t i = 0; i < written.ordered.size(); ++i) {
        EXPECT_EQ(written.ordered[i].name, fixture.ordered[i].name);
        EXPECT_EQ(written.ordered[i].dataOffset, fixture.ordered[i].dataOffset);
        EXPECT_EQ(written.ordered[i].size, fixture.ordered[i].size);
      }
      if (!c.gzip) {
        // 1228800 bytes is 2400 blocks of 512 bytes.
        EXPECT_EQ(file.size(), 1228800u);
      }
    } else {
      const std::string pickle(written.data("data.pkl"));
      const std::string storage =
          c.type == ElementType::float16 ? "HalfStorage" : "BFloat16Storage";
      // The pickle names its storage class in the form "ctorch\n<name>\n", and no FloatStorage may
      // remain.
      EXPECT_NE(pickle.find("ctorch\n" + storage + "\n"), std::string::npos);
      EXPECT_EQ(pickle.find("FloatStorage"), std::string::npos);
      EXPECT_EQ(written.data("data/0").size(), 800u);  // the window, 400 two-byte elements
    }
    // The window in every type: symmetric, zero at the ends, 1 at the middle to the type's
    // precision.
    const auto window = written.values(0, c.type);
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window[0], 0.0);
    // Index 200 is the middle of the 400-point window. The 4e-3 tolerance covers 1.0 after half
    // and bfloat16 rounding.
    EXPECT_NEAR(window[200], 1.0, 4e-3);
    for (std::size_t n = 0; n < 200; ++n) EXPECT_EQ(window[n], window[399 - n]) << n;
    // The step counters stay int64 scalars.
    const auto counter = storageOf(shape, "encoder.layers.1.conv.batch_norm.num_batches_tracked");
    // num_batches_tracked stays one int64 (8 bytes) in every float type.
    EXPECT_EQ(written.data("data/" + std::to_string(counter)).size(), 8u);
  }
}

TEST(SyntheticCheckpoint, ValuesLieInTheRangesOfATrainedModel) {
  testsupport::TempDir temp;
  const auto shape = SyntheticCheckpoint::tiny();
  SyntheticCheckpoint::write(temp / "tiny.nemo", shape);
  const Weights written(testsupport::readFile(temp / "tiny.nemo"));
  const Weights fixture(testsupport::readFile(kFixture));
  auto values = [&](const Weights& w, const std::string& key) {
    // Both archives are read as float32 storages, the type this write and the fixture's comparison
    // use.
    return w.values(storageOf(shape, key), ElementType::float32);
  };

  // NeMo's own window and mel filter bank (Slaney), to float32 rounding.
  for (const char* key : {"preprocessor.featurizer.window", "preprocessor.featurizer.fb"}) {
    SCOPED_TRACE(key);
    const auto ours = values(written, key), nemos = values(fixture, key);
    ASSERT_EQ(ours.size(), nemos.size());
    // Each element of the window and filter bank must lie within 3e-7 of the fixture's value.
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], nemos[i], 3e-7) << i;
  }
  // The blank's embedding row (id 32) is zero, the pieces' rows are not.
  const auto embedding = values(written, "decoder.prediction.embed.weight");
  const auto p = static_cast<std::size_t>(shape.predictionWidth);
  // Row r of the embedding spans elements r·p to (r+1)·p. Rows 0 to 31 must hold some nonzero
  // value, and row 32 must be all zero.
  for (std::size_t row = 0; row <= 32; ++row) {
    const bool zero = std::all_of(embedding.begin() + row * p, embedding.begin() + (row + 1) * p,
                                  [](double v) { return v == 0; });
    EXPECT_EQ(zero, row == 32) << row;
  }
  for (double v : values(written, "encoder.layers.0.conv.batch_norm.running_var")) {
    EXPECT_GT(v, 0.4);
    EXPECT_LT(v, 1.6);
  }
  // Weights and biases fill ±1/√fan-in (a bias its weight's fan-in): the largest value
  // comes near the bound and none passes it.
  const struct {
    const char* key;
    double fanIn;
  } bounded[] = {{"encoder.pre_encode.out.weight", 32.0 * 16},
                 {"encoder.pre_encode.conv.2.bias", 9},
                 {"encoder.layers.1.feed_forward2.linear2.weight", 256},
                 {"encoder.layers.0.conv.depthwise_conv.weight", 9},
                 {"decoder.prediction.dec_rnn.lstm.bias_hh_l1", 32},
                 {"joint.joint_net.2.weight", 32}};
  // For pre_encode.out.weight the fan-in is 32·16 = 512, so the largest magnitude must lie between
  // 0.8/√512 ≈ 0.0354 and 1/√512 ≈ 0.0442. The (1 + 1e-6) factor allows for float rounding at the
  // bound.
  for (const auto& b : bounded) {
    SCOPED_TRACE(b.key);
    const auto v = values(written, b.key);
    double largest = 0;
    for (double x : v) largest = std::max(largest, std::abs(x));
    EXPECT_LE(largest, 1 / std::sqrt(b.fanIn) * (1 + 1e-6));
    EXPECT_GT(largest, 0.8 / std::sqrt(b.fanIn));
  }
  const auto counter = written.values(
      storageOf(shape, "encoder.layers.0.conv.batch_norm.num_batches_tracked"), ElementType::int64);
  // The counter is a single int64, and it is never negative.
  ASSERT_EQ(counter.size(), 1u);
  EXPECT_GE(counter[0], 0);
}

TEST(SyntheticCheckpoint, ValuesDependOnTheSeedAloneNotOnThePiecesTheyAreMadeIn) {
  const auto shape = SyntheticCheckpoint::tiny();
  // Builds the checkpoint in memory, with no file written, and fills a 65536-byte buffer of
  // float16 values in pieces of `pieceBytes`, each from its own offset.
  auto bytesOf = [&](std::uint64_t seed, std::size_t pieceBytes) {
    forge::SyntheticCheckpointOptions options;
    options.seed = seed;
    options.floatType = ElementType::float16;
    const auto checkpoint = SyntheticCheckpoint::describe(shape, options);
    const auto& tensor = checkpoint.tensors[storageOf(shape, "encoder.pre_encode.out.weight")];
    std::vector<std::byte> bytes(64 * 512 * 2);
    for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) {
      // The last piece may be shorter. With 1994-byte pieces, 32 full pieces cover 63808 bytes and
      // a final 1728-byte piece fills the rest.
      const std::size_t n = std::min(pieceBytes, bytes.size() - at);
      tensor.data(at, std::span<std::byte>(bytes.data() + at, n));
    }
    return bytes;
  };
  const auto whole = bytesOf(5, 1 << 20);
  // Pieces of 1 MiB (one whole call), 997 elements, and a single element must give the same bytes.
  // A different seed must give different bytes.
  EXPECT_EQ(bytesOf(5, 2 * 997), whole);
  EXPECT_EQ(bytesOf(5, 2), whole);
  EXPECT_NE(bytesOf(6, 1 << 20), whole);
}

TEST(SyntheticCheckpoint, FewerLayersKeepTheVersionsWidths) {
  forge::SyntheticCheckpointOptions options;
  options.layers = 1;
  // Only the layer count is reduced. Keys and tensor shapes must match v2's own tensor list for
  // one layer, so every width stays at v2's size.
  const auto checkpoint = SyntheticCheckpoint::describe(conformer::SetShape::v2(), options);
  auto v2 = conformer::SetShape::v2();
  v2.layers = 1;
  const auto specs = conformer::checkpointTensors(v2);
  ASSERT_EQ(checkpoint.tensors.size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(checkpoint.tensors[i].key, specs[i].key);
    EXPECT_EQ(checkpoint.tensors[i].shape, specs[i].shape);
  }
  // The config keeps v2's d_model of 1024 right after n_layers: 1.
  EXPECT_NE(checkpoint.configYaml.find("  n_layers: 1\n  d_model: 1024\n"), std::string::npos);
  const auto layerModules =
      std::count_if(checkpoint.metadata.begin(), checkpoint.metadata.end(),
                    [](const auto& m) { return m.module.rfind("encoder.layers.", 0) == 0; });
  EXPECT_EQ(layerModules, 30);  // one layer's modules
}

}  // namespace
