// A model file changed under the load that maps it: what the load reads of it (the header,
// the metadata, the weights the ops run at load read), it reads through the file, so a file
// cut short since it was opened fails the load with an error, never the process with a
// fault, and the metadata it checks is the metadata it decodes.

#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/file/ModelFile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace coremltest;
using platform::ModelFile;

constexpr std::int64_t kWidth = 64;

// y = x · w[:, :32], the slice of the file's weight w [64, 64] run at load.
ModelBuilder sliceAtLoad() {
  ModelBuilder b;
  const auto x = b.input("x", MLMultiArrayDataType::float32, {4, kWidth});
  const auto w = b.constant({kWidth, kWidth}, toFloats(randomValues(kWidth * kWidth, 5)));
  b.output("y", b.matmul(x, b.slice(w, {0, 0}, {kWidth, 32})));
  return b;
}

// The load must fail for the file cut short under it, saying so.
void expectCutShort(const std::function<void()>& load) {
  try {
    load();
    ADD_FAILURE() << "the load went on past the file's end";
  } catch (const platform::Error& e) {
    EXPECT_NE(e.localizedDescription().find("it ends there, cut short since it was opened"),
              std::string::npos)
        << e.localizedDescription();
  }
}

TEST(ModelFileCutShort, ALoadOfAFileCutShortSinceItWasOpenedFailsWithAnError) {
  const auto memory = plentyOfMemory();
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Slice.mlmodelc";
  sliceAtLoad().write(folder);
  const auto file = folder / "coremldata.bin";
  const auto bytes = std::filesystem::file_size(file);
  std::uint64_t blobArea = 0;
  {
    const auto whole = platform::MappedFile::open(file);
    blobArea = ModelFile::decode(whole->data(), whole->size()).blobAreaOffset;
    const auto model = platform::ModelInterpreter::fromFile(whole);
    ASSERT_EQ(model->opsRunAtLoad(), 1u) << "the slice no longer runs at load";
  }
  struct Case {
    const char* name;
    std::uint64_t cutTo;
  };
  const Case cases[] = {
      {"in the header", 20},
      {"in the metadata", ModelFile::kHeaderBytes + 8},
      {"before the weight the slice reads", blobArea},
      {"inside that weight", blobArea + 4096},
  };
  for (const auto& c : cases) {
    for (const bool checkOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (checkOnly ? ", a load that only checks" : ""));
      sliceAtLoad().write(folder);
      ASSERT_EQ(std::filesystem::file_size(file), bytes);
      const auto mapped = platform::MappedFile::open(file);
      std::filesystem::resize_file(file, c.cutTo);
      expectCutShort([&] {
        platform::ModelInterpreter::fromFile(
            mapped, platform::ModelInterpreter::kDefaultMemoryLimit,
            platform::ModelInterpreter::kDefaultBandBytes, !checkOnly);
      });
    }
  }
}

// y = x + w, a weight [4, 1024] that no processor packs: predictions read it as stored.
ModelBuilder sumOverAStoredWeight() {
  ModelBuilder b;
  const auto x = b.input("x", MLMultiArrayDataType::float32, {4, 1024});
  b.output("y", b.add(x, b.constant({4, 1024}, toFloats(randomValues(4 * 1024, 11)))));
  return b;
}

// The copies of the weights predictions read as stored are read through the file too: a
// file cut short under them fails the load with an error, on every processor (the packed
// copies' own case needs one that packs).
TEST(ModelFileCutShort, ALoadOfAFileCutShortUnderTheCopiesAsStoredFailsWithAnError) {
  const auto memory = plentyOfMemory();
  testsupport::TempDir temp;
  const auto file = temp.path() / "Sum.mlmodelc" / "coremldata.bin";
  sumOverAStoredWeight().write(file.parent_path());
  const auto whole = platform::MappedFile::open(file);
  const auto blobArea = ModelFile::decode(whole->data(), whole->size()).blobAreaOffset;
  ASSERT_EQ(platform::ModelInterpreter::fromFile(whole)->loadNotes(),
            std::vector<std::string>{"1 weights from the file are copied as stored (16384 bytes): "
                                     "predictions read them there"});
  for (const std::uint64_t cutTo : {blobArea, blobArea + 4096, blobArea + 4 * 4096 - 4}) {
    SCOPED_TRACE("cut to " + std::to_string(cutTo) + " bytes");
    sumOverAStoredWeight().write(file.parent_path());
    const auto mapped = platform::MappedFile::open(file);
    std::filesystem::resize_file(file, cutTo);
    expectCutShort([&] { platform::ModelInterpreter::fromFile(mapped); });
  }
}

// The ops run at load read the file's weights through the file, in pieces, into one area
// they share in turn: an op that reads two weights, one that reads a weight twice, and a
// smaller read after larger ones each see their own weights, as a load from memory does.
TEST(ModelFileCutShort, OpsRunAtLoadSeeTheWeightsTheyReadThroughTheFile) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 768;  // w1 is 2.25 MiB: pieces of 1 MiB and a part
  ModelBuilder b;
  const auto x = b.input("x", MLMultiArrayDataType::float32, {4, 32});
  const auto w1 = b.constant({n, n}, toFloats(randomValues(n * n, 7)));
  const auto w2 = b.constant({32, n}, toFloats(randomValues(32 * n, 8)));
  const auto w3 = b.constant({n, 16}, toFloats(randomValues(n * 16, 9)));
  const auto y = b.matmul(x, b.matmul(w2, w1));
  const auto z = b.matmul(y, b.add(w1, w1));
  b.output("y", y);
  b.output("u", b.matmul(z, b.slice(w3, {0, 0}, {n, 8})));
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Reads.mlmodelc";
  b.write(folder);
  const auto fromFile =
      platform::ModelInterpreter::fromFile(platform::MappedFile::open(folder / "coremldata.bin"));
  const auto fromMemory = makeInterpreter(b);
  ASSERT_EQ(fromFile->opsRunAtLoad(), 3u);
  ASSERT_EQ(fromMemory->opsRunAtLoad(), 3u);
  const auto values = randomValues(4 * 32, 10);
  auto run = [&](platform::ModelInterpreter& model) {
    const auto r = model.predict(features({{"x", makeArray({4, 32}, values)}}), {});
    return std::make_pair(valuesOf(*output(*r, "y")), valuesOf(*output(*r, "u")));
  };
  EXPECT_EQ(run(*fromFile), run(*fromMemory));
}

// A file rewritten while its records are handed over: the records are those of the bytes the
// load checked, read once, not a mix of old and new.
TEST(ModelFileCutShort, TheMetadataIsReadOnce) {
  testsupport::TempDir temp;
  const auto folder = temp.path() / "Names.mlmodelc";
  auto build = [](const std::string& output) {
    ModelBuilder b;
    b.output(output, b.relu(b.input("x", MLMultiArrayDataType::float32, {4})));
    return b;
  };
  build("before").write(folder);
  const auto file = folder / "coremldata.bin";
  const auto mapped = platform::MappedFile::open(file);
  const auto rewritten = build("rewrit").serialize();
  ASSERT_EQ(rewritten.size(), mapped->size());

  // Takes the records, and rewrites the file in place at the first.
  class Rewrite final : public ModelFile::Records {
   public:
    Rewrite(std::filesystem::path file, std::vector<std::uint8_t> bytes)
        : file_(std::move(file)), bytes_(std::move(bytes)) {}
    void section(Section, std::uint32_t) override {}
    void input(ModelFile::Input&&) override {
      std::fstream out(file_, std::ios::in | std::ios::out | std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes_.data()),
                static_cast<std::streamsize>(bytes_.size()));
    }
    void constant(ModelFile::Constant&&) override {}
    void op(ModelFile::Op&&) override {}
    void output(ModelFile::Output&& output) override { outputs.push_back(output.name); }
    std::vector<std::string> outputs;

   private:
    std::filesystem::path file_;
    std::vector<std::uint8_t> bytes_;
  } records(file, rewritten);
  ModelFile::read(
      mapped->size(),
      [&](std::uint64_t offset, void* into, std::size_t length) {
        mapped->read(offset, into, length);
      },
      records);
  EXPECT_EQ(records.outputs, std::vector<std::string>{"before"});
}

}  // namespace
