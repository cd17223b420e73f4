// The conformer benchmark set at full width: it is written in a few kilobytes, loads, and
// one window of noise runs through the mel front end, the 24-layer encoder, the decoder and
// the joint with the contract's shapes and finite values.

#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/ReferenceDecoding.hpp"
#include "tools/forge/BenchmarkSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using forge::Layout;
using forge::ModelRole;

TEST(ConformerSetTest, OneWindowRunsThroughTheFullWidthSet) {
  testsupport::TempDir store;
  forge::BenchmarkSetOptions options;
  options.conformer = true;
  const auto folder = forge::BenchmarkSet::build(Layout::v2(), options).write(store.path());
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() == "coremldata.bin")
      bytes += entry.file_size();
  }
  EXPECT_LT(bytes, 1024u * 1024);  // weights are generated at load, not stored

  forgetest::LoadedSet set(folder, Layout::v2(), forge::BenchmarkSet::memoryLimit);
  const auto& mel =
      set.model(ModelRole::preprocessor).modelDescription().outputDescriptionsByName.at("mel");
  EXPECT_EQ(mel.shape, (std::vector<std::int64_t>{1, 128, 1501}));
  const auto& encoderInput =
      set.model(ModelRole::encoder).modelDescription().inputDescriptionsByName.at("mel");
  EXPECT_EQ(encoderInput.shape, mel.shape);

  std::mt19937 generator(5);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  std::vector<float> samples(static_cast<std::size_t>(forge::kModelSamples));
  for (auto& s : samples) s = uniform(generator);
  const auto encoded = set.encode(samples, static_cast<std::int32_t>(forge::kModelSamples));
  const auto& output = *encoded->featureValue("encoder")->multiArrayValue();
  ASSERT_EQ(output.shape(), (std::vector<std::int64_t>{1, 1024, 188}));
  std::int64_t nonFinite = 0;
  for (std::int64_t i = 0; i < output.count(); ++i)
    nonFinite += std::isfinite(output.value(i)) ? 0 : 1;
  EXPECT_EQ(nonFinite, 0);
  const auto length = static_cast<std::int64_t>(
      encoded->featureValue("encoder_length")->multiArrayValue()->value(0));
  EXPECT_EQ(length, 188);

  const auto decoded = set.decode(output, length, 188);
  for (std::int32_t id : decoded.ids) {
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 1024);
  }
}

}  // namespace
