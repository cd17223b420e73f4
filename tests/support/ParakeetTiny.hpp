#pragma once
// The small NeMo checkpoint of tests/fixtures/parakeet-tiny as the tests use it: imported
// into a set folder (for a whole suite: ImportedSet), NeMo's raw float32 arrays and the
// models' arrays read, and the comparison with the tolerances its README suggests. Header
// only; include it only from tests that link the importer and are compiled with
// PARAKEET_TINY_DIR, the fixture's folder.

#include "engine/ASR/AsrModels.hpp"
#include "engine/Import/NemoImporter.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace testsupport::parakeet_tiny {

// Relative to the largest value of NeMo's array, over the valid frames: some ten times what
// an independent float64 run of the same model reached (the fixture's README).
constexpr double kFeatureTolerance = 2e-4;
constexpr double kEncoderTolerance = 1e-5;
constexpr double kDecoderTolerance = 1e-6;
constexpr double kJointTolerance = 1e-4;

// Imports the fixture's checkpoint into `set` (a folder named as a version's set folder).
inline void importInto(const std::filesystem::path& fixture, const std::filesystem::path& set) {
  korvane::import::ImportRequest request;
  request.checkpoint = fixture / "parakeet-tiny-ref.nemo";
  request.destination = set;
  korvane::import::NemoImporter::run(request);
}

// A suite over the fixture's checkpoint, imported once into a store of the suite's own as
// the v2 set and loaded, with the fixture's index.json.
class ImportedSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = std::make_unique<TempDir>();
    const std::filesystem::path set = setFolder();
    importInto(fixture(), set);
    models_ = std::make_unique<korvane::AsrModels>(
        korvane::AsrModels::load(set, std::nullopt, korvane::AsrModelVersion::v2));
    std::ifstream in(fixture() / "index.json");
    index_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(in));
  }
  static void TearDownTestSuite() {
    index_.reset();
    models_.reset();
    store_.reset();
  }

  static std::filesystem::path fixture() { return PARAKEET_TINY_DIR; }
  static std::filesystem::path setFolder() {
    return store_->path() /
           korvane::AsrModelVersion(korvane::AsrModelVersion::v2).repo().folderName();
  }

  inline static std::unique_ptr<TempDir> store_;
  inline static std::unique_ptr<korvane::AsrModels> models_;
  inline static std::unique_ptr<nlohmann::json> index_;
};

// A raw little-endian float32 file.
inline std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// The array's values in C order.
inline std::vector<float> copyOf(const platform::MLMultiArray& array) {
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i) values[i] = static_cast<float>(array.value(i));
  return values;
}

// max |ours − NeMo's| / max |NeMo's| over rows of `columns` values, for the columns
// [0, validColumns) of a [rows, columns] array.
inline double relativeDifference(const std::vector<float>& ours, const std::vector<float>& nemo,
                                 std::int64_t rows, std::int64_t columns,
                                 std::int64_t validColumns) {
  double largest = 0, difference = 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < validColumns; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * columns + c);
      largest = std::max(largest, std::abs(static_cast<double>(nemo[i])));
      difference = std::max(difference, std::abs(static_cast<double>(ours[i]) - nemo[i]));
    }
  }
  return largest > 0 ? difference / largest : difference;
}

}  // namespace testsupport::parakeet_tiny
