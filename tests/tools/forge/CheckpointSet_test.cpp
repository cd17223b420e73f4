// The forge's set of a synthetic checkpoint's weights, written straight, against the set
// the importer makes of the same checkpoint's file: at v2's widths with few layers, the
// same model files byte for byte and the same tokens for one recording through the
// engine's recognizer, for stored floats the importer copies from the file and for half
// precision ones it converts.

#include "tools/forge/CheckpointSet.hpp"

#include "engine/ASR/AsrModels.hpp"
#include "engine/Import/NemoImporter.hpp"

#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/SetTranscription.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace fs = std::filesystem;
using forge::CheckpointSet;
using forge::ElementType;
using forge::SyntheticCheckpoint;
using forge::SyntheticCheckpointOptions;

const std::string kFolder =
    korvane::AsrModelVersion(korvane::AsrModelVersion::v2).repo().folderName();

struct Case {
  const char* name;
  std::int64_t layers;
  ElementType floatType;
  std::uint64_t seed;

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"float32, one layer", 1, ElementType::float32, 7},
    {"bfloat16, two layers", 2, ElementType::bfloat16, 11},
};

class CheckpointSetTest : public testing::TestWithParam<Case> {};

TEST_P(CheckpointSetTest, IsTheSetTheImporterMakesOfTheCheckpoint) {
  const Case& c = GetParam();
  testsupport::TempDir temp;
  const auto shape = SyntheticCheckpoint::named("v2");
  SyntheticCheckpointOptions options;
  options.seed = c.seed;
  options.layers = c.layers;
  options.floatType = c.floatType;

  const fs::path checkpoint = temp / "v2.nemo";
  SyntheticCheckpoint::write(checkpoint, shape, options);
  korvane::import::ImportRequest request;
  request.checkpoint = checkpoint;
  request.destination = temp.path() / "imported" / kFolder;
  const auto imported = korvane::import::NemoImporter::run(request);

  const fs::path direct = temp.path() / "direct" / kFolder;
  const auto directShape = CheckpointSet::write(direct, shape, options);
  EXPECT_EQ(directShape, imported.shape);
  EXPECT_EQ(directShape.layers, c.layers);

  // The same models and vocabulary byte for byte; the importer adds at most its NOTICE.
  EXPECT_EQ(forgetest::differingFiles(direct, request.destination), std::vector<std::string>{});
  const auto directFiles = forgetest::filesUnder(direct);
  for (const auto& file : forgetest::filesUnder(request.destination)) {
    if (!std::binary_search(directFiles.begin(), directFiles.end(), file)) {
      EXPECT_EQ(file, "NOTICE");
    }
  }

  const auto recording = forgetest::seededNoise(4.0, 3);
  const auto fromImport = forgetest::transcribeWith(request.destination, recording);
  const auto fromDirect = forgetest::transcribeWith(direct, recording);
  EXPECT_FALSE(forgetest::tokenIds(fromDirect).empty());
  EXPECT_EQ(forgetest::tokenIds(fromDirect), forgetest::tokenIds(fromImport));
  EXPECT_EQ(fromDirect.tokenTimings, fromImport.tokenTimings);
  EXPECT_EQ(fromDirect.text, fromImport.text);
}

INSTANTIATE_TEST_SUITE_P(Forms, CheckpointSetTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
