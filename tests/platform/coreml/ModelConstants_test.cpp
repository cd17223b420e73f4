// What a load makes of the weights a file holds: the packed copies, their bound, and the
// memory they leave the process and the machine.

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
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

// The builder's file with its constants, in order, named as the blobs at offsets[j] of one
// blob area of pseudo-random values: each as long as the constant's elements.
std::vector<std::uint8_t> overBlobs(const ModelBuilder& b,
                                    const std::vector<std::uint64_t>& offsets) {
  const auto bytes = b.serialize();
  auto file = ModelFile::decode(bytes.data(), bytes.size());
  std::uint64_t area = 0;
  for (std::size_t j = 0; j < offsets.size(); ++j)
    area = std::max(area, offsets[j] + file.constants[j].type.byteCount());
  const auto values = toFloats(randomValues(area / 4, 41));
  file.blobArea.resize(area);
  std::memcpy(file.blobArea.data(), values.data(), area);
  for (std::size_t j = 0; j < offsets.size(); ++j) {
    auto& c = file.constants[j];
    c.kind = ModelFile::ConstantKind::blob;
    c.blobOffset = offsets[j];
    c.blobLength = c.type.byteCount();
  }
  return file.encode();
}

// x [64, widths[0]] through a chain of linear layers, one for each of `offsets`: weight j
// [widths[j + 1], widths[j]] named as the blob at offsets[j] of one blob area of
// pseudo-random values.
std::vector<std::uint8_t> chainOverBlobs(const std::vector<std::int64_t>& widths,
                                         const std::vector<std::uint64_t>& offsets) {
  ModelBuilder b;
  auto v = b.input("x", DT::float32, {64, widths[0]});
  for (std::size_t j = 0; j < offsets.size(); ++j)
    v = b.linear(v, b.fill(DT::float32, {widths[j + 1], widths[j]}, 0));
  b.output("y", v);
  return overBlobs(b, offsets);
}

// The same with every layer [n, n].
std::vector<std::uint8_t> chainOverBlobs(std::int64_t n,
                                         const std::vector<std::uint64_t>& offsets) {
  return chainOverBlobs(std::vector<std::int64_t>(offsets.size() + 1, n), offsets);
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
// weight whose bytes partly overlap another's, or are another's read at another depth, is not
// packed, and neither is the other, and the load says which; either way the products
// are those of the bytes in the file.
TEST(ModelConstants, WeightsNamingTheSameBytesShareOneCopyWithinTheBlobArea) {
  const auto memory = plentyOfMemory();
  const bool packs = fileWeightPacks(64, 1024, 1024) && fileWeightPacks(64, 128, 128);
  {
    const auto model = interpret(chainOverBlobs(1024, std::vector<std::uint64_t>(256, 0)));
    EXPECT_EQ(model->packedBlobBytes(), packs ? std::size_t{4} << 20 : 0u);
    EXPECT_EQ(model->weightsPacked(), packs ? 256u : 0u);
    EXPECT_LT(model->memoryBytes(), std::uint64_t{1} << 20);
  }
  constexpr std::uint64_t w = 128 * 128 * 4;
  struct Case {
    const char* name;
    std::vector<std::int64_t> widths;
    std::vector<std::uint64_t> offsets;
    std::size_t packed;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      // Weights 0 and 1 are the same bytes, 2 overlaps their second half, 3 stands alone.
      {"partly overlapping",
       {128, 128, 128, 128, 128},
       {0, 0, w / 2, 2 * w},
       1,
       {"3 weights from the file are not packed: their bytes partly overlap"}},
      // [256, 128] and [128, 256] over the same bytes: one copy would serve only one layout.
      {"same bytes at another depth",
       {128, 256, 128, 128},
       {0, 0, 2 * w},
       1,
       {"2 weights from the file are not packed: they name the same bytes as another "
        "weight read at another depth"}},
      {"both",
       {128, 256, 128, 128},
       {0, 0, w},
       0,
       {"2 weights from the file are not packed: they name the same bytes",
        "1 weights from the file are not packed: their bytes partly overlap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = chainOverBlobs(c.widths, c.offsets);
    const auto model = interpret(bytes);
    EXPECT_EQ(model->packedBlobBytes(), packs ? c.packed * w : 0u);
    EXPECT_EQ(model->weightsPacked(), packs ? c.packed : 0u);
    for (const auto& note : packs ? c.notes : std::vector<std::string>{})
      EXPECT_TRUE(anyNoteHas(model->loadNotes(), note))
          << testing::PrintToString(model->loadNotes());
    const auto values = randomValues(64 * 128, 42);
    auto run = [&](platform::ModelInterpreter& m) {
      return valuesOf(
          *output(*m.predict(features({{"x", makeArray({64, 128}, values)}}), {}), "y"));
    };
    const auto got = run(*model), want = run(*interpret(bytes, false));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
  }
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
  const bool packs = fileWeightPacks(64, n, k);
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
  if (!fileWeightPacks(64, n, k)) GTEST_SKIP() << "nothing packs on this processor";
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

// The weights a load copies out of a mapping of its own are read through the file, not the
// mapping: a file cut short since it was mapped fails the load with an error that says so,
// where a read of the mapping past the file's end would end the process.
TEST(ModelConstants, AFileCutShortSinceItWasMappedFailsTheLoadWithAnError) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 512, k = 1024;
  if (!platform::panelsPay(64, n, k)) GTEST_SKIP() << "nothing packs on this processor";
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Linear.mlmodelc";
  linearOverWeights(n, k, 81, true).write(folder);
  const auto file = folder / "coremldata.bin";
  const auto mapped = platform::MappedFile::open(file);
  const auto blobArea = ModelFile::decode(mapped->data(), mapped->size()).blobAreaOffset;
  std::filesystem::resize_file(file, blobArea + 4096);
  platform::ModelConstants::FileWeights weights;
  weights.file = mapped.get();
  try {
    platform::ModelInterpreter::fromBytes(mapped->data(), mapped->size(), mapped,
                                          platform::ModelInterpreter::kDefaultMemoryLimit,
                                          platform::ModelInterpreter::kDefaultBandBytes, weights);
    ADD_FAILURE() << "the load went on past the file's end";
  } catch (const platform::Error& e) {
    EXPECT_NE(e.localizedDescription().find("it ends there, cut short since it was opened"),
              std::string::npos)
        << e.localizedDescription();
  }
}

}  // namespace

namespace {

using namespace coremltest;
using platform::AvailableMemory;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The default reading takes the room under the process's cgroup limits where it is below
// MemAvailable: a fixture /proc/meminfo, /proc/self/cgroup and cgroup hierarchy.
TEST(AvailableMemory, TheRoomUnderTheProcesssCgroupLimitsCounts) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::string self;      // /proc/self/cgroup
    std::string sliceMax;  // memory.max of the slice above the process's cgroup ("" none)
    std::string leafMax;   // the process's cgroup's
    std::uint64_t leafCurrent, leafInactiveFile;
    std::optional<std::uint64_t> want;
  };
  const std::uint64_t meminfo = 8192 * MiB;
  const Case cases[] = {
      {"no limit", "0::/slice/app\n", "max\n", "max\n", 100 * MiB, 0, meminfo},
      {"the process's limit", "0::/slice/app\n", "max\n", std::to_string(3072 * MiB) + "\n",
       1024 * MiB, 0, 2048 * MiB},
      {"reclaimable page cache counts", "0::/slice/app\n", "", std::to_string(3072 * MiB),
       1024 * MiB, 512 * MiB, 2560 * MiB},
      {"a tighter limit above it", "1:memory:/x\n0::/slice/app\n",
       std::to_string(1536 * MiB) + "\n", std::to_string(3072 * MiB) + "\n", 1024 * MiB, 0,
       512 * MiB},
      {"over its limit", "0::/slice/app\n", "", std::to_string(1024 * MiB), 2048 * MiB, 0, 0},
      {"a limit above MemAvailable", "0::/slice/app\n", "", std::to_string(65536 * MiB), 0, 0,
       meminfo},
      {"cgroup v1 only", "4:memory:/slice/app\n", "", std::to_string(1024 * MiB), 0, 0, meminfo},
      {"a path out of the hierarchy", "0::/../../outside\n", "", "", 0, 0, meminfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    const auto root = temp.path() / "cgroup";
    writeFile(temp.path() / "meminfo",
              "MemTotal: 16777216 kB\nMemAvailable: " + std::to_string(meminfo / 1024) + " kB\n");
    writeFile(temp.path() / "self", c.self);
    writeFile(root / "cgroup.controllers", "memory\n");
    if (!c.sliceMax.empty()) writeFile(root / "slice" / "memory.max", c.sliceMax);
    writeFile(root / "slice" / "memory.current", std::to_string(c.leafCurrent) + "\n");
    if (!c.leafMax.empty()) writeFile(root / "slice" / "app" / "memory.max", c.leafMax);
    writeFile(root / "slice" / "app" / "memory.current", std::to_string(c.leafCurrent) + "\n");
    writeFile(
        root / "slice" / "app" / "memory.stat",
        "anon 4096\nactive_file 99\ninactive_file " + std::to_string(c.leafInactiveFile) + "\n");
    writeFile(temp.path() / "outside" / "memory.max", "0\n");
    const AvailableMemory::Scoped reading(AvailableMemory::fromFiles(
        {temp.path() / "meminfo", temp.path() / "self", root, temp.path() / "mountinfo"}));
    EXPECT_EQ(AvailableMemory::bytes(), c.want);
  }
}

// Reading and claiming are one step: a claim in force counts as taken, so two loads at once
// cannot both pass on one reading; once dropped (the copies made, which a reading then
// shows), the memory is free to claim again.
TEST(AvailableMemory, AClaimInForceCountsAsTakenUntilDropped) {
  constexpr std::uint64_t copy = std::uint64_t{256} << 20;
  const AvailableMemory::Scoped reading(
      [] { return std::optional<std::uint64_t>{copy + AvailableMemory::kMargin + (64 << 10)}; });
  auto first = AvailableMemory::claim(copy);
  EXPECT_TRUE(first.granted());
  {
    const auto second = AvailableMemory::claim(copy);
    EXPECT_FALSE(second.granted());
    EXPECT_EQ(second.room(), AvailableMemory::kMargin + (64 << 10));
  }
  {
    // A load while another's claim is in force leaves its weights in the mapping.
    constexpr std::int64_t n = 256, k = 512;
    const auto model = makeInterpreter(linearOverWeights(n, k, 81, true));
    EXPECT_EQ(model->packedBlobBytes(), 0u);
    if (fileWeightPacks(64, n, k)) {
      EXPECT_TRUE(anyNoteHas(model->loadNotes(), "would leave less than 512 MiB"))
          << testing::PrintToString(model->loadNotes());
    }
  }
  first = AvailableMemory::Claim();
  EXPECT_TRUE(AvailableMemory::claim(copy).granted());
  // No reading: nothing stops the copies.
  const AvailableMemory::Scoped none([] { return std::optional<std::uint64_t>{}; });
  EXPECT_TRUE(AvailableMemory::claim(std::uint64_t{1} << 50).granted());
}

// The bytes of `path` that this process maps (/proc/self/maps), as ranges of the file.
std::vector<std::pair<std::uint64_t, std::uint64_t>> mappedRangesOf(
    const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() < path.string().size() ||
        line.compare(line.size() - path.string().size(), std::string::npos, path.string()) != 0)
      continue;
    std::istringstream words(line);
    std::string range, perms, offset;
    words >> range >> perms >> offset;
    const auto dash = range.find('-');
    const auto from = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto to = std::stoull(range.substr(dash + 1), nullptr, 16);
    const auto at = std::stoull(offset, nullptr, 16);
    ranges.emplace_back(at, at + (to - from));
  }
  return ranges;
}

const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

// A model file's size and where its blob area starts.
struct FileSpan {
  std::uint64_t blobArea, size;
};
FileSpan spanOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  return {ModelFile::decode(bytes.data(), bytes.size()).blobAreaOffset, bytes.size()};
}

// The bytes of a model file's blob area, from its first whole page, this process still maps.
std::uint64_t mappedOfBlobArea(const std::filesystem::path& file) {
  const std::uint64_t first = (spanOf(file).blobArea + kPage - 1) / kPage * kPage;
  std::uint64_t bytes = 0;
  for (const auto& [from, to] : mappedRangesOf(file))
    bytes += std::max(from, first) < to ? to - std::max(from, first) : 0;
  return bytes;
}

// y = linear(x, weight, bias) * scale, x [64, k], over a weight [n, k] (packed where panels
// pay), a bias [n] and a scale [64, n] (read as stored), all stored in the file.
ModelBuilder scaledLinear(std::int64_t n, std::int64_t k) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {64, k});
  const auto bias = b.constant({n}, toFloats(randomValues(n, 91)));
  const auto scale = b.constant({64, n}, toFloats(randomValues(64 * n, 92)));
  const auto weight = b.constant({n, k}, toFloats(randomValues(n * k, 93)));
  b.output("y", b.mul(b.linear(x, weight, bias), scale));
  return b;
}

// Writes a model file's bytes as the compiled model `folder`; returns the file.
std::filesystem::path writeModel(const std::filesystem::path& folder,
                                 const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(folder);
  const auto file = folder / "coremldata.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::vector<double> outputOf(const MLModel& model, const std::string& output,
                             const platform::MLDictionaryFeatureProvider& inputs) {
  return valuesOf(*model.prediction(inputs)->featureValue(output)->multiArrayValue());
}

std::shared_ptr<MLModel> loadCheckOnly(const std::filesystem::path& folder) {
  platform::MLModelConfiguration checkOnly;
  checkOnly.checkOnly = true;
  return MLModel::load(folder, checkOnly);
}

// What a load that only checks the file predicts as "y", and the memory it makes; the model
// is gone by the time it returns, with its mapping.
struct Checked {
  std::vector<double> y;
  std::uint64_t memoryBytes;
};
Checked checkedLoad(const std::filesystem::path& folder,
                    const platform::MLDictionaryFeatureProvider& inputs) {
  const auto checked = loadCheckOnly(folder);
  return {outputOf(*checked, "y", inputs), checked->memoryBytes()};
}

// What a prediction reads of a file the runtime mapped comes from memory of the model's own,
// counted in its memory, so the file's pages the load released cannot come back (a page
// cache in large folios would map a whole folio back for one read): of the blob area, the
// mapping keeps only the pages of weights that did not fit the limit, read in place; a load
// that only checks the file keeps those it reads. The predictions are the same.
TEST(ModelConstants, APredictionReadsNothingOfTheMappingThatTheLoadReleased) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 512, k = 1024;
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Model.mlmodelc";
  scaledLinear(n, k).write(folder);
  const auto file = folder / "coremldata.bin";
  const auto [blobArea, fileSize] = spanOf(file);
  const auto page = kPage;
  const auto values = randomValues(64 * k, 94);
  std::vector<double> want;
  // The products of packed weights may round otherwise than those of weights as stored.
  auto run = [&](const MLModel& model) {
    const auto got = valuesOf(*model.prediction(features({{"x", makeArray({64, k}, values)}}))
                                   ->featureValue("y")
                                   ->multiArrayValue());
    bool near = got.size() == want.size();
    for (std::size_t i = 0; near && i < got.size(); ++i)
      near = std::abs(got[i] - want[i]) <= 1e-4 * (1 + std::abs(want[i]));
    return near ? want : got;
  };
  const std::uint64_t scaleBytes = 64 * n * 4;
  {
    platform::MLModelConfiguration checkOnly;
    checkOnly.checkOnly = true;
    const auto checked = MLModel::load(folder, checkOnly);
    want = run(*checked);
    EXPECT_GE(mappedOfBlobArea(file), fileSize - blobArea - 2 * page);
  }
  std::uint64_t made = 0;
  {
    const auto model = MLModel::load(folder, {});
    EXPECT_LE(mappedOfBlobArea(file), page) << "the blob area stays mapped";
    EXPECT_EQ(run(*model), want);
    EXPECT_LE(mappedOfBlobArea(file), page);
    made = model->memoryBytes();
    EXPECT_GE(made, scaleBytes + n * 4);
  }
  // Smallest first: a limit that holds the bias's copy but not the scale's leaves the scale
  // in the mapping (where nothing packs, the weight is the one left).
  if (!fileWeightPacks(64, n, k)) return;
  const auto model = MLModel::load(folder, {}, made - scaleBytes);
  EXPECT_TRUE(anyNoteHas(model->loadNotes(), "1 weights from the file are read in the mapping"))
      << testing::PrintToString(model->loadNotes());
  EXPECT_EQ(model->memoryBytes(), made - scaleBytes);
  EXPECT_EQ(run(*model), want);
  EXPECT_GE(mappedOfBlobArea(file), scaleBytes);
  EXPECT_LE(mappedOfBlobArea(file), scaleBytes + 3 * page);
}

// The load claims every copy it makes of the file's weights at once, packed or as stored:
// where the memory available does not hold them all and the margin, it makes none, every
// weight stays in the mapping and its note says so. The predictions are the same.
TEST(ModelConstants, EveryCopyIsMadeOrNoneByTheMemoryAvailable) {
  constexpr std::int64_t n = 512, k = 1024;
  const bool packs = fileWeightPacks(64, n, k);
  constexpr std::uint64_t weight = n * k * 4, asStored = n * 4 + 64 * n * 4;
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Model.mlmodelc";
  scaledLinear(n, k).write(folder);
  const auto file = folder / "coremldata.bin";
  const auto [blobArea, fileSize] = spanOf(file);
  const auto inputs = features({{"x", makeArray({64, k}, randomValues(64 * k, 94))}});
  const auto [want, uncopied] = checkedLoad(folder, inputs);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> available;
    bool copied;
  };
  const Case cases[] = {
      {"no reading", std::nullopt, true},
      {"room for every copy", weight + asStored + AvailableMemory::kMargin, true},
      {"a byte short", weight + asStored + AvailableMemory::kMargin - 1, false},
      {"none", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = [&] {
      const AvailableMemory::Scoped reading([&] { return c.available; });
      return MLModel::load(folder, {});
    }();
    const auto notes = testing::PrintToString(model->loadNotes());
    if (c.copied) {
      EXPECT_EQ(model->memoryBytes(), uncopied + (packs ? asStored : weight + asStored));
      EXPECT_LE(mappedOfBlobArea(file), kPage);
      EXPECT_FALSE(anyNoteHas(model->loadNotes(), "stay in the mapping")) << notes;
    } else {
      EXPECT_EQ(model->memoryBytes(), uncopied);
      EXPECT_GE(mappedOfBlobArea(file), fileSize - blobArea - 2 * kPage);
      EXPECT_TRUE(anyNoteHas(model->loadNotes(),
                             "3 weights from the file stay in the mapping: their " +
                                 std::string(packs ? "packed copies (2097152 bytes) and " : "") +
                                 "copies as stored (" +
                                 std::to_string(packs ? asStored : weight + asStored) +
                                 " bytes) would leave less than 512 MiB"))
          << notes;
    }
    const auto got = outputOf(*model, "y", inputs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
  }
}

// A weight that is not packed is named where it ends up: copied as stored where the memory
// allows, in the mapping where it does not, and never both.
TEST(ModelConstants, TheNotesNameWhereAWeightThatIsNotPackedEndsUp) {
  constexpr std::int64_t n = 256, k = 512;
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Model.mlmodelc";
  {
    ModelBuilder b;
    const auto x = b.input("x", DT::float32, {64, k});
    const auto weight = b.constant({n, k}, toFloats(randomValues(n * k, 95)));
    b.output("y", b.linear(x, weight));
    b.output("w", b.mul(weight, weight));  // read by another op, so not packed
    b.write(folder);
  }
  struct Case {
    const char* name;
    std::optional<std::uint64_t> available;
    const char* said;
    const char* unsaid;
  };
  const Case cases[] = {
      {"room for the copy", std::uint64_t{1} << 40, "1 weights from the file are copied as stored",
       "stay in the mapping"},
      {"no room", 0, "1 weights from the file stay in the mapping", "copied as stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AvailableMemory::Scoped reading([&] { return c.available; });
    const auto model = MLModel::load(folder, {});
    const auto notes = testing::PrintToString(model->loadNotes());
    EXPECT_TRUE(anyNoteHas(model->loadNotes(),
                           "1 weights from the file are not packed: ops other than linear"))
        << notes;
    EXPECT_TRUE(anyNoteHas(model->loadNotes(), c.said)) << notes;
    EXPECT_FALSE(anyNoteHas(model->loadNotes(), c.unsaid)) << notes;
  }
}

// Weights naming one range of the file that predictions read as stored share one copy,
// whatever their shapes; ranges that only overlap take one each.
TEST(ModelConstants, WeightsNamingOneRangeShareOneCopyAsStored) {
  const auto memory = plentyOfMemory();
  constexpr std::uint64_t range = 64 << 10;
  const std::vector<std::vector<std::int64_t>> shapes = {
      {16384}, {128, 128}, {2, 8192}, {4, 4096}, {8, 2048}, {16, 1024}, {32, 512}};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> offsets;
    std::uint64_t copies;
  };
  const Case cases[] = {
      {"one range at seven shapes", {0, 0, 0, 0, 0, 0, 0}, range},
      {"two ranges", {0, 0, 0, range, range, range, range}, 2 * range},
      {"overlapping ranges", {0, range / 2, 0, range / 2, 0, 0, 0}, 2 * range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
    for (std::size_t j = 0; j < shapes.size(); ++j) {
      const auto name = std::to_string(j);
      b.output("y" + name, b.add(b.input("x" + name, DT::float32, shapes[j]),
                                 b.fill(DT::float32, shapes[j], 0)));
      arrays["x" + name] = makeArray(shapes[j], randomValues(16384, 100 + j));
    }
    testsupport::TempDir temp;
    const auto folder = temp.path() / "Model.mlmodelc";
    writeModel(folder, overBlobs(b, c.offsets));
    const auto checked = loadCheckOnly(folder);
    const auto model = MLModel::load(folder, {});
    EXPECT_EQ(model->memoryBytes() - checked->memoryBytes(), c.copies);
    const auto inputs = features(arrays);
    for (std::size_t j = 0; j < shapes.size(); ++j) {
      const auto name = "y" + std::to_string(j);
      EXPECT_EQ(outputOf(*model, name, inputs), outputOf(*checked, name, inputs)) << name;
    }
  }
}

// Past 256 stretches of the file that stay mapped, the pages of the smaller ones are copied
// where they are, so a prediction still brings back no page of the file but a weight's: 600
// weights of 64 bytes two pages apart, read in place (the limit leaves no room to copy them),
// take 600 pages, not the blob area, and the process maps the file in few stretches.
TEST(ModelConstants, PastTheMostStretchesMappedPredictionsBringBackOnlyTheWeightsPages) {
  const auto memory = plentyOfMemory();
  constexpr int weights = 600;
  ModelBuilder b;
  auto v = b.input("x", DT::float32, {16});
  std::vector<std::uint64_t> offsets;
  for (int j = 0; j < weights; ++j) {
    v = b.add(v, b.fill(DT::float32, {16}, 0));
    offsets.push_back(static_cast<std::uint64_t>(j) * 2 * kPage);
  }
  b.output("y", v);
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Model.mlmodelc";
  const auto file = writeModel(folder, overBlobs(b, offsets));
  const auto inputs = features({{"x", makeArray({16}, randomValues(16, 111))}});
  const auto [want, limit] = checkedLoad(folder, inputs);
  const auto model = MLModel::load(folder, {}, limit);
  EXPECT_LE(model->memoryBytes(), limit);
  EXPECT_TRUE(anyNoteHas(model->loadNotes(), "so that at most 256 stretches of the file"))
      << testing::PrintToString(model->loadNotes());
  EXPECT_EQ(outputOf(*model, "y", inputs), want);
  EXPECT_EQ(outputOf(*model, "y", inputs), want);
  const auto metadata = (spanOf(file).blobArea + kPage - 1) / kPage * kPage;
  EXPECT_LE(residentBytesOf(file), metadata + weights * kPage);
  EXPECT_LE(mappedRangesOf(file).size(), 258u);
}

}  // namespace
