// What a load makes of the weights a file holds: the packed copies, their bound, and the
// memory they leave the process and the machine.

#include "platform/coreml/AvailableMemory.hpp"
#include "platform/coreml/MappedFile.hpp"
#include "platform/coreml/MatrixProduct.hpp"
#include "platform/coreml/ModelFile.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace coremltest;
using platform::AvailableMemory;
using platform::ModelFile;
using DT = platform::MLMultiArrayDataType;

bool anyNoteHas(const std::vector<std::string>& notes, const std::string& text) {
  for (const auto& note : notes) {
    if (note.find(text) != std::string::npos) return true;
  }
  return false;
}

// x [64, k] through a chain of linear layers, one for each of `offsets`: weight j [n, n] (k = n)
// named as the blob at offsets[j] of one blob area of pseudo-random values.
std::vector<std::uint8_t> chainOverBlobs(std::int64_t n,
                                         const std::vector<std::uint64_t>& offsets) {
  ModelBuilder b;
  auto v = b.input("x", DT::float32, {64, n});
  for (std::size_t j = 0; j < offsets.size(); ++j) v = b.linear(v, b.fill(DT::float32, {n, n}, 0));
  b.output("y", v);
  const auto bytes = b.serialize();
  auto file = ModelFile::decode(bytes.data(), bytes.size());
  const auto length = static_cast<std::uint64_t>(n * n * 4);
  std::uint64_t area = 0;
  for (auto offset : offsets) area = std::max(area, offset + length);
  const auto values = toFloats(randomValues(area / 4, 41));
  file.blobArea.resize(area);
  std::memcpy(file.blobArea.data(), values.data(), area);
  std::size_t j = 0;
  for (auto& c : file.constants) {
    c.kind = ModelFile::ConstantKind::blob;
    c.blobOffset = offsets[j++];
    c.blobLength = length;
  }
  return file.encode();
}

std::unique_ptr<platform::ModelInterpreter> interpret(const std::vector<std::uint8_t>& bytes,
                                                      bool copyPacked = true) {
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  std::memcpy(block.get(), bytes.data(), bytes.size());
  platform::ModelConstants::FileWeights weights;
  weights.copyPacked = copyPacked;
  return platform::ModelInterpreter::fromBytes(
      block.get(), bytes.size(), block, platform::ModelInterpreter::kDefaultMemoryLimit,
      platform::ModelInterpreter::kDefaultBandBytes, weights);
}

// Weights naming the same bytes share one packed copy, so the copies never take more than
// the blob area: 256 weights [1024, 1024] naming one 4 MiB blob take 4 MiB, not 1 GiB. A
// weight whose bytes partly overlap another's stays in the mapping, and so does the other;
// either way the products are those of the bytes in the file.
TEST(ModelConstants, WeightsNamingTheSameBytesShareOneCopyWithinTheBlobArea) {
  const auto memory = plentyOfMemory();
  const bool packs = platform::panelsPay(64, 1024, 1024) && platform::panelsPay(64, 128, 128);
  {
    const auto model = interpret(chainOverBlobs(1024, std::vector<std::uint64_t>(256, 0)));
    EXPECT_EQ(model->packedBlobBytes(), packs ? std::size_t{4} << 20 : 0u);
    EXPECT_EQ(model->weightsPacked(), packs ? 256u : 0u);
    EXPECT_LT(model->memoryBytes(), std::uint64_t{1} << 20);
  }
  constexpr std::uint64_t w = 128 * 128 * 4;
  // Weights 0 and 1 are the same bytes, 2 overlaps their second half, 3 stands alone.
  const auto bytes = chainOverBlobs(128, {0, 0, w / 2, 2 * w});
  const auto model = interpret(bytes);
  EXPECT_EQ(model->packedBlobBytes(), packs ? w : 0u);
  EXPECT_EQ(model->weightsPacked(), packs ? 1u : 0u);
  if (packs) {
    EXPECT_TRUE(
        anyNoteHas(model->loadNotes(),
                   "3 weights from the file stay in the mapping: their bytes partly overlap"))
        << testing::PrintToString(model->loadNotes());
  }
  const auto values = randomValues(64 * 128, 42);
  auto run = [&](platform::ModelInterpreter& m) {
    return valuesOf(*output(*m.predict(features({{"x", makeArray({64, 128}, values)}}), {}), "y"));
  };
  const auto got = run(*model), want = run(*interpret(bytes, false));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
}

// A weight from the file that only an op run at load reads (a projection of a constant
// table) is read there in place: no copy of it is made or kept.
TEST(ModelConstants, AWeightOnlyOpsRunAtLoadReadIsNotPacked) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 256, k = 512;
  const bool packs = platform::panelsPay(64, n, k);
  const auto table = toFloats(randomValues(64 * k, 51));
  const auto weight = toFloats(randomValues(n * k, 52));
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {64, n});
  const auto projected = b.linear(b.constant({64, k}, table), b.constant({n, k}, weight));
  b.output("y", b.add(x, projected));
  const auto model = makeInterpreter(b);
  EXPECT_EQ(model->opsRunAtLoad(), 1u);
  EXPECT_EQ(model->weightsPacked(), 0u);
  EXPECT_EQ(model->packedBlobBytes(), 0u);
  if (packs) {
    EXPECT_TRUE(anyNoteHas(model->loadNotes(), "only ops run at load read them"))
        << testing::PrintToString(model->loadNotes());
  }
}

// The copies are made only when they leave the machine the margin of its available memory;
// else the weights stay in the mapping and the load says why. A reading that cannot be had
// does not stop them.
TEST(ModelConstants, CopiesAreMadeOnlyWhereTheMemoryAvailableHoldsThemAndTheMargin) {
  constexpr std::int64_t n = 256, k = 512;
  constexpr std::uint64_t copy = n * k * 4;
  const bool packs = platform::panelsPay(64, n, k);
  struct Case {
    std::optional<std::uint64_t> available;
    bool packed;
  };
  for (const auto& c : {Case{std::nullopt, true}, Case{copy + AvailableMemory::kMargin, true},
                        Case{copy + AvailableMemory::kMargin - 1, false}, Case{0, false}}) {
    const auto model = [&] {
      const AvailableMemory::Scoped reading([&] { return c.available; });
      return makeInterpreter(linearOverWeights(n, k, 61, true));
    }();
    const std::string label = c.available ? std::to_string(*c.available) : "none";
    EXPECT_EQ(model->packedBlobBytes(), packs && c.packed ? copy : 0u) << label;
    if (packs && !c.packed) {
      EXPECT_TRUE(anyNoteHas(model->loadNotes(),
                             "1 weights from the file stay in the mapping: "
                             "their packed copies (524288 bytes) would leave"))
          << testing::PrintToString(model->loadNotes());
    }
  }
  EXPECT_EQ(AvailableMemory::fromMeminfo("MemTotal: 8 kB\nMemAvailable:    1234 kB\n"),
            1234u * 1024);
  EXPECT_EQ(AvailableMemory::fromMeminfo("MemTotal: 8 kB\nMemFree: 4 kB\n"), std::nullopt);
}

// The resident bytes of this process's mappings of `path` (/proc/self/smaps).
std::uint64_t residentBytesOf(const std::filesystem::path& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line, first;
  bool inFile = false;
  std::uint64_t kib = 0;
  while (std::getline(smaps, line)) {
    std::istringstream words(line);
    words >> first;
    if (first.empty() || first.back() != ':') {  // a mapping's header: range perms ... path
      inFile =
          line.size() > path.string().size() &&
          line.compare(line.size() - path.string().size(), std::string::npos, path.string()) == 0;
    } else if (inFile && first == "Rss:") {
      std::uint64_t value = 0;
      words >> value;
      kib += value;
    }
  }
  return kib * 1024;
}

// Once a weight is packed, the pages of the file it was copied from leave the process when
// the runtime mapped the file itself (MLModel::load); not when the caller handed the bytes
// in. A load that only checks the file makes no copy, and predicts all the same.
TEST(ModelConstants, PackedWeightsLeaveTheProcessOnlyFromTheRuntimesOwnMapping) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 512, k = 1024;  // 2 MiB of weights
  constexpr std::uint64_t weights = n * k * 4;
  if (!platform::panelsPay(64, n, k)) GTEST_SKIP() << "nothing packs on this processor";
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Linear.mlmodelc";
  linearOverWeights(n, k, 71, true).write(folder);
  const auto file = folder / "coremldata.bin";
  const auto values = randomValues(64 * k, 72);
  auto run = [&](const MLModel& model) {
    return valuesOf(*model.prediction(features({{"x", makeArray({64, k}, values)}}))
                         ->featureValue("y")
                         ->multiArrayValue());
  };
  std::vector<double> want;
  {
    const auto model = MLModel::load(folder, {});
    EXPECT_LT(residentBytesOf(file), std::uint64_t{64} << 10);
    want = run(*model);
  }
  {
    const auto mapped = platform::MappedFile::open(file);
    const auto model =
        platform::ModelInterpreter::fromBytes(mapped->data(), mapped->size(), mapped);
    EXPECT_EQ(model->packedBlobBytes(), weights);
    EXPECT_GE(residentBytesOf(file), weights);
  }
  platform::MLModelConfiguration checkOnly;
  checkOnly.checkOnly = true;
  const auto checked = MLModel::load(folder, checkOnly);
  EXPECT_TRUE(anyNoteHas(checked->loadNotes(),
                         "1 weights from the file stay in the mapping: the load only checks"))
      << testing::PrintToString(checked->loadNotes());
  const auto got = run(*checked);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
}

}  // namespace
