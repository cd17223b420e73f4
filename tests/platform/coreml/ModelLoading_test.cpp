// Loading compiled model folders: a good folder loads with its description and
// configuration; a missing, truncated, corrupt or hostile file is a load error with a
// message that says what is wrong, never a crash.

#include "platform/base/Error.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "platform/coreml/testing/TestOps.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// The models here inject failures with the test op.
const bool kTestOps = (platform::registerTestOps(), true);

using namespace coremltest;
using platform::ModelFile;
using DT = platform::MLMultiArrayDataType;

// A model with every section, every constant kind and every attribute kind.
ModelBuilder sampleModel() {
  // The order of the builder calls below fixes the indices the damage cases use. Constants are
  // numbered in the order they are made and ops in the order they are built. With the nesting,
  // ops[0] is the linear, ops[2] the clamp with its min and max, ops[3] the gather with its axis,
  // and ops[4] the slice with its begin.
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1, 4});
  const auto ids = b.input("ids", DT::int32, {2});
  // The weight is [3, 4] against x's [1, 4], so the linear gives [1, 3]; that width is why the
  // bias is [3] and why y comes out [1, 3].
  const auto w = b.constant({3, 4}, toFloats(randomValues(12, 1)));       // constant 0: blob
  const auto bias = b.fill(DT::float32, {3}, 0.25);                       // constant 1: fill
  const auto noise = b.uniform(DT::float32, {1, 3}, 9, -1, 1);            // constant 2: uniform
  // The sparse entries are pairs whose first member indexes the 5 × 4 = 20 elements in increasing
  // order; the damage cases move index 6 to 20, one past the end, or swap the two pairs.
  const auto table = b.sparse(DT::float32, {5, 4}, 0, {{1, 2}, {6, 3}});  // constant 3: sparse
  const auto y = b.clamp(b.add(b.linear(x, w, bias), noise), -1, 1);      // ops 0-2
  // Gathering two rows of the [5, 4] table gives [2, 4], and the slice from [0, 0] to [2, 3] trims
  // it to [2, 3], the shape e is expected to have.
  const auto e = b.slice(b.gather(table, ids), {0, 0}, {2, 3});           // ops 3-4
  // Op 5 passes y through the test op, whose message attribute the long-text damage case replaces.
  b.output("y", b.failOnCall(y, 5, false, "fifth call"));                 // op 5
  b.output("e", e);
  return b;
}

// The error a load of these bytes gives, or "" when they load.
std::string loadError(const std::vector<std::uint8_t>& bytes) {
  // The block is 64-byte aligned and its size is rounded up to a multiple of 64, as aligned_alloc
  // needs. (n + 64) / 64 * 64 is always at least n + 1, so an empty input still gets a 64-byte
  // block, and 100 bytes get 128. The shared_ptr with its free deleter is passed to fromBytes
  // beside the raw pointer.
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 64) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  // The copy is skipped for an empty vector, whose data() may be null.
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  try {
    // The interpreter it returns is dropped: only whether the load throws is tested.
    platform::ModelInterpreter::fromBytes(block.get(), bytes.size(), block);
    return "";
  } catch (const platform::Error& e) {
    // Every refusal must be a platform::Error in this domain; any other exception leaves the
    // function and fails the test.
    EXPECT_EQ(e.domain(), "com.apple.CoreML");
    // An empty message is mapped to a placeholder because the empty string here means the bytes
    // loaded.
    return e.localizedDescription().empty() ? "(empty message)" : e.localizedDescription();
  }
}

std::vector<std::uint8_t> sampleBytes() {
  return sampleModel().serialize();
}

// decode reads the structure; the bytes from blobAreaOffset to the end are copied into blobArea so
// that encode() of an edited file writes the same constant data back.
ModelFile fileOf(const ModelBuilder& builder) {
  const auto bytes = builder.serialize();
  auto file = ModelFile::decode(bytes.data(), bytes.size());
  file.blobArea.assign(bytes.begin() + static_cast<std::ptrdiff_t>(file.blobAreaOffset),
                       bytes.end());
  return file;
}

ModelFile sampleFile() {
  return fileOf(sampleModel());
}

// One edit of a decoded file: name labels the trace, damage edits the file, and says is a piece of
// text the load error must contain.
struct Damage {
  const char* name;
  std::function<void(ModelFile&)> damage;
  const char* says;
};

// Each damage applied to a fresh copy of `file` makes a load error that says so.
void expectRefused(const std::vector<Damage>& cases, const std::function<ModelFile()>& file) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each case, so the edits never pile up.
    auto damaged = file();
    c.damage(damaged);
    // The edited file is encoded and loaded from bytes, so each damage reaches the loader the way
    // a file on disk would.
    const auto error = loadError(damaged.encode());
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// poke and peek go through memcpy, so any offset works regardless of alignment, and fields are
// read and written in the host's byte order.
template <typename T>
void poke(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <typename T>
T peek(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST(ModelLoading, FolderLoadsWithItsDescriptionAndConfiguration) {
  testsupport::TempDir dir;
  sampleModel().write(dir / "Sample.mlmodelc");
  platform::MLModelConfiguration configuration{platform::MLComputeUnits::cpuOnly, true};
  auto model = MLModel::load(dir / "Sample.mlmodelc", configuration);
  // The model keeps the configuration it was loaded with.
  EXPECT_EQ(model->configuration(), configuration);
  const auto& inputs = model->modelDescription().inputDescriptionsByName;
  const auto& outputs = model->modelDescription().outputDescriptionsByName;
  // The inputs and outputs keep their given names; the shapes checked here are the ones the
  // builder calls in sampleModel lead to.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.at("ids"), (platform::MLFeatureDescription{"ids", DT::int32, {2}}));
  EXPECT_EQ(outputs.at("y"), (platform::MLFeatureDescription{"y", DT::float32, {1, 3}}));
  EXPECT_EQ(outputs.at("e"), (platform::MLFeatureDescription{"e", DT::float32, {2, 3}}));
}

TEST(ModelLoading, MissingOrUnreadableFoldersAreLoadErrors) {
  testsupport::TempDir dir;
  // Each folder fails a different way: Absent is never made, File.mlmodelc is a plain file, Empty
  // has no coremldata.bin, Nested has a folder where that file should be, and Zero has it with no
  // bytes.
  std::filesystem::create_directories(dir / "Empty.mlmodelc");
  std::filesystem::create_directories(dir / "Nested.mlmodelc/coremldata.bin");
  std::filesystem::create_directories(dir / "Zero.mlmodelc");
  testsupport::writeFile(dir / "Zero.mlmodelc/coremldata.bin", "");
  testsupport::writeFile(dir / "File.mlmodelc", "not a folder");
  struct Case {
    const char* folder;
    const char* says;
  } cases[] = {
      {"Absent.mlmodelc", "it is not a folder"},       {"File.mlmodelc", "it is not a folder"},
      {"Empty.mlmodelc", "No such file or directory"}, {"Nested.mlmodelc", "not a regular file"},
      {"Zero.mlmodelc", "too short to be a model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      // An empty configuration is enough, since every case must fail before the model is used.
      MLModel::load(dir / c.folder, {});
      ADD_FAILURE() << "loaded";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), "com.apple.CoreML");
      // Every message must name the folder path as well as the reason.
      EXPECT_NE(e.localizedDescription().find((dir / c.folder).string()), std::string::npos)
          << e.localizedDescription();
      EXPECT_NE(e.localizedDescription().find(c.says), std::string::npos)
          << e.localizedDescription();
    }
  }
}

TEST(ModelLoading, EveryTruncationIsALoadError) {
  const auto bytes = sampleBytes();
  // The undamaged bytes must load, or every refusal below would prove nothing.
  ASSERT_EQ(loadError(bytes), "");
  // The file cut short as it stands.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    // Every prefix, from 0 bytes up to one byte short, must be refused.
    EXPECT_NE(loadError({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)}), "");
  }
  // The metadata cut at every byte with a header that agrees, so the cut is met inside
  // each section's reader rather than by the length check.
  const auto metadataLength = peek<std::uint64_t>(bytes, 16);
  for (std::uint64_t cut = 0; cut < metadataLength; ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::uint8_t> damaged(bytes.begin(),
                                      bytes.begin() + 48 + static_cast<std::ptrdiff_t>(cut));
    // The blob area starts at the header plus the cut metadata, rounded up to 64: a cut of 20 ends
    // at 68 and puts it at 128.
    const std::uint64_t blobOffset = (48 + cut + 63) / 64 * 64;
    // Zero bytes pad the file out to that offset.
    damaged.resize(blobOffset, 0);
    // The header is rewritten to agree: metadata length at 16, blob area offset at 24, an empty
    // blob area at 32, and a total length at 40 equal to the blob offset.
    poke<std::uint64_t>(damaged, 16, cut);
    poke<std::uint64_t>(damaged, 24, blobOffset);
    poke<std::uint64_t>(damaged, 32, 0);
    poke<std::uint64_t>(damaged, 40, blobOffset);
    EXPECT_NE(loadError(damaged), "");
  }
}

// Each case changes one header field or one byte of the first input record to a value the loader
// must name. 1000 inputs stays under the 1024 cap, so it reaches the check against the bytes left,
// while 0xFFFFFFFF is stopped by the cap.
TEST(ModelLoading, DamagedHeadersAndCountsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* says;
  } cases[] = {
      {"bad magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
      {"newer version", [](auto& b) { poke<std::uint32_t>(b, 4, 2); },
       "version 2 is not supported"},
      {"length disagrees",
       [](auto& b) { poke<std::uint64_t>(b, 40, peek<std::uint64_t>(b, 40) + 1); },
       "gives a length"},
      {"metadata offset", [](auto& b) { poke<std::uint64_t>(b, 8, 56); },
       "metadata offset is not 48"},
      {"metadata too long", [](auto& b) { poke<std::uint64_t>(b, 16, ~0ull); },
       "beyond the end of the file"},
      {"blob area unaligned",
       [](auto& b) { poke<std::uint64_t>(b, 24, peek<std::uint64_t>(b, 24) + 8); },
       "not a multiple of 64"},
      {"blob area short",
       [](auto& b) { poke<std::uint64_t>(b, 32, peek<std::uint64_t>(b, 32) - 64); },
       "does not end at the end"},
      {"huge input count", [](auto& b) { poke<std::uint32_t>(b, 48, 0xFFFFFFFFu); },
       "more than 1024"},
      {"input count beyond the bytes", [](auto& b) { poke<std::uint32_t>(b, 48, 1000); },
       "too short to hold them"},
      {"huge name length", [](auto& b) { poke<std::uint32_t>(b, 52, 0xFFFFFFF0u); },
       "longer than 1024 bytes"},
      {"unknown element type", [](auto& b) { b[57] = 9; }, "unknown element type 9"},
      {"rank above 8", [](auto& b) { b[58] = 200; }, "rank 200 exceeds 8"},
      {"zero extent", [](auto& b) { poke<std::int64_t>(b, 59, 0); }, "below 1"},
      {"negative extent", [](auto& b) { poke<std::int64_t>(b, 59, -5); }, "below 1"},
  };
  const auto good = sampleBytes();
  // The first input is "x" (name length 1 at 52, name at 56, type at 57, rank at 58,
  // extents from 59).
  ASSERT_EQ(peek<std::uint32_t>(good, 52), 1u);
  ASSERT_EQ(good[56], 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy of the good bytes.
    auto bytes = good;
    c.damage(bytes);
    const auto error = loadError(bytes);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// Ops 0 to 5 output values 6 to 11, so op 0 reading 6 reads its own output and op 1 reading 9
// reads op 3's output.
TEST(ModelLoading, DamagedGraphsAreRefused) {
  // Value ids: inputs 0-1, constants 2-5, op outputs from 6.
  expectRefused(
      {
          {"op reads an undefined value", [](auto& f) { f.ops[0].inputs[0] = 999; },
           "value 999, which is not defined before it"},
          {"op reads its own output", [](auto& f) { f.ops[0].inputs[0] = 6; },
           "value 6, which is not defined before it"},
          {"op reads a later value", [](auto& f) { f.ops[1].inputs[0] = 9; },
           "not defined before it"},
          {"unknown op", [](auto& f) { f.ops[2].name = "frobnicate"; },
           "not an operation this runtime knows"},
          {"unknown attribute", [](auto& f) { f.ops[3].attributes["bogus"] = std::int64_t{1}; },
           "attribute bogus is unknown"},
          {"missing attribute", [](auto& f) { f.ops[2].attributes.erase("min"); },
           "attribute min is missing"},
          {"attribute of the wrong kind",
           [](auto& f) { f.ops[3].attributes["axis"] = std::string("0"); }, "not an integer"},
          {"attribute out of range", [](auto& f) { f.ops[3].attributes["axis"] = std::int64_t{7}; },
           "axis 7 is out of range"},
          {"inputs that do not fit", [](auto& f) { f.constants[1].type.shape = {4}; },
           "the bias must be [3]"},
          {"too few inputs", [](auto& f) { f.ops[1].inputs.pop_back(); }, "takes 2 inputs, not 1"},
          {"wrong output count", [](auto& f) { f.ops[0].outputCount = 2; },
           "declares 2 outputs but gives 1"},
          {"declared output shape",
           [](auto& f) {
             // Only the declared shape changes, so the message must quote both the declared and
             // the computed type.
             f.outputs[0].type.shape = {1, 640, 1};
           },
           "declared as Float32 [1, 640, 1] but the graph gives Float32 [1, 3]"},
          {"declared output type", [](auto& f) { f.outputs[1].type.dataType = DT::int32; },
           "declared as Int32"},
          {"output of no value", [](auto& f) { f.outputs[1].value = 4000; },
           "which does not exist"},
          {"duplicate input name", [](auto& f) { f.inputs[1].name = "x"; }, "used twice"},
          {"output named as an input", [](auto& f) { f.outputs[0].name = "ids"; },
           "also an input name"},
          {"empty name", [](auto& f) { f.outputs[1].name = ""; }, "empty"},
          {"scalar input", [](auto& f) { f.inputs[1].type.shape = {}; }, "needs rank 1 or more"},
          {"too many elements",
           [](auto& f) {
             // 2^20 × 2^20 makes 2^40 elements.
             f.inputs[1].type.shape = {1 << 20, 1 << 20};
           },
           "too many elements"},
          {"rank above 8", [](auto& f) { f.inputs[1].type.shape.assign(9, 1); },
           "rank 9 exceeds 8"},
          {"blob outside the area", [](auto& f) { f.constants[0].blobOffset = 1 << 20; },
           "outside the blob area"},
          {"blob offset unaligned", [](auto& f) { f.constants[0].blobOffset = 8; },
           "not a multiple of 64"},
          {"blob length", [](auto& f) { f.constants[0].blobLength = 4; }, "does not hold"},
          {"unknown constant kind",
           [](auto& f) { f.constants[1].kind = static_cast<ModelFile::ConstantKind>(9); },
           "unknown constant kind 9"},
          {"sparse index out of range", [](auto& f) { f.constants[3].entries[1].first = 20; },
           "sparse index is out of range"},
          {"sparse indices out of order",
           [](auto& f) { std::swap(f.constants[3].entries[0], f.constants[3].entries[1]); },
           "not increasing"},
          {"Int32 fill of a fraction",
           [](auto& f) {
             // Making the fill Int32 with 0.5 leaves a value that no Int32 can hold.
             f.constants[1].type.dataType = DT::int32;
             f.constants[1].value = 0.5;
           },
           "is not an Int32"},
          {"uniform range reversed", [](auto& f) { f.constants[2].low = 2; },
           "not finite and ordered"},
          {"text attribute too long",
           [](auto& f) { f.ops[5].attributes["message"] = std::string(2000, 'a'); },
           "longer than 1024 bytes"},
          {"list too long",
           [](auto& f) { f.ops[4].attributes["begin"] = std::vector<std::int64_t>(2000, 0); },
           "more than 1024"},
          {"more memory than allowed",
           [](auto& f) {
             // 2147483647 Float32 elements come to about 8.6 GB.
             f.constants[1].type.shape = {2147483647};
             // Dropping the bias from op 0 means the fill no longer has to be [3], so only the
             // memory limit can refuse it.
             f.ops[0].inputs.pop_back();
           },
           "more than the limit"},
          // A few bytes of file that would make 640 MB, far more than any real model.
          {"more memory than a real model makes",
           [](auto& f) {
             // 160,000,000 elements of 4 bytes make the 640,000,000 bytes named above.
             f.constants[1].type.shape = {160000000};
             f.ops[0].inputs.pop_back();
           },
           "more than the limit"},
      },
      sampleFile);
}

// Convolution, normalisation, gating, reflection and SiLU in a row: ops 0 to 4.
ModelFile layerFile() {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1, 2, 6, 6});
  ModelBuilder::Conv2dOptions conv;
  conv.strideH = conv.strideW = 2;
  conv.padTop = conv.padBottom = conv.padLeft = conv.padRight = 1;
  // x is [1, 2, 6, 6]; the 3 × 3 convolution with stride 2 and padding 1 gives (6 + 2 − 3) / 2 + 1
  // = 3 per side, so c is [1, 4, 3, 3].
  const auto c = b.conv2d(x, b.uniform(DT::float32, {4, 2, 3, 3}, 1, -1, 1), std::nullopt, conv);
  // gamma and beta are [3], the last extent of c, which the layer norm needs.
  const auto gamma = b.fill(DT::float32, {3}, 1);  // constant 1
  const auto beta = b.fill(DT::float32, {3}, 0);   // constant 2
  const auto n = b.layerNorm(c, gamma, beta);
  // Gating axis 1 halves the 4 channels to 2, giving [1, 2, 3, 3].
  const auto g = b.glu(n, 1);
  // The reflect pads of 1 and 2 on the last two axes give [1, 2, 5, 7]; a pad must stay below the
  // extent 3, so the case that pads 3 is refused.
  b.output("y", b.silu(b.reflectPad(g, {0, 0, 0, 0, 1, 1, 2, 2})));
  return fileOf(b);
}

TEST(ModelLoading, MalformedLayerOpsAreRefused) {
  using List = std::vector<std::int64_t>;
  // The undamaged layer file must load first.
  ASSERT_EQ(loadError(layerFile().encode()), "");
  // Op indices follow layerFile: 0 convolution, 1 layer norm, 2 gating, 3 pad, 4 SiLU. Setting the
  // gating axis to 2 picks the extent 3, which cannot be halved.
  expectRefused(
      {
          {"strides of one axis", [](auto& f) { f.ops[0].attributes["strides"] = List{2}; },
           "strides needs two entries"},
          {"a zero stride",
           [](auto& f) {
             f.ops[0].attributes["strides"] = List{0, 1};
           },
           "strides must be between 1"},
          {"a negative pad",
           [](auto& f) {
             f.ops[0].attributes["pads"] = List{0, -1, 0, 0};
           },
           "pads must be between 0"},
          {"pads of two sides",
           [](auto& f) {
             f.ops[0].attributes["pads"] = List{1, 1};
           },
           "pads needs four entries"},
          {"groups that do not divide",
           [](auto& f) { f.ops[0].attributes["groups"] = std::int64_t{3}; },
           "does not divide the channels"},
          {"a kernel beyond the input",
           [](auto& f) {
             // A kernel height of 9 exceeds the padded height 6 + 1 + 1 = 8.
             f.constants[0].type.shape = {4, 2, 9, 3};
           },
           "spans more than the padded input"},
          {"a rank-3 convolution input",
           [](auto& f) {
             // Dropping the batch axis leaves rank 3, which the convolution refuses.
             f.inputs[0].type.shape = {2, 6, 6};
           },
           "must be [B, Cin, H, W]"},
          {"stride of the wrong kind",
           [](auto& f) { f.ops[0].attributes["strides"] = std::int64_t{2}; },
           "not a list of integers"},
          {"a negative epsilon", [](auto& f) { f.ops[1].attributes["epsilon"] = -1.0; },
           "epsilon must be between 0 and 1"},
          {"a NaN epsilon", [](auto& f) { f.ops[1].attributes["epsilon"] = std::nan(""); },
           "epsilon must be between 0 and 1"},
          {"gamma of another width", [](auto& f) { f.constants[1].type.shape = {4}; },
           "gamma must be [3]"},
          {"a layer norm of four inputs", [](auto& f) { f.ops[1].inputs.push_back(1); },
           "takes 1 to 3 inputs, not 4"},
          {"gating an odd axis", [](auto& f) { f.ops[2].attributes["axis"] = std::int64_t{2}; },
           "the axis is odd"},
          {"gating past the rank", [](auto& f) { f.ops[2].attributes["axis"] = std::int64_t{4}; },
           "axis 4 is out of range"},
          {"an unknown pad mode",
           [](auto& f) { f.ops[3].attributes["mode"] = std::string("wrap"); },
           "neither constant nor reflect"},
          {"a pad mode of the wrong kind",
           [](auto& f) { f.ops[3].attributes["mode"] = std::int64_t{1}; }, "not a text"},
          {"reflecting past the edge",
           [](auto& f) { f.ops[3].attributes["pads"] = List{0, 0, 0, 0, 1, 1, 3, 0}; },
           "reflect pad of 3 is not below the extent 3"},
          {"silu with an attribute", [](auto& f) { f.ops[4].attributes["alpha"] = 1.0; },
           "attribute alpha is unknown"},
      },
      layerFile);
}

}  // namespace

namespace {

// A name of the file quoted in an error text comes with its control bytes escaped, so the
// text, and the log line it lands in, can neither start a line of its own nor clear a screen.
TEST(ModelLoading, NamesFromTheFileAreQuotedWithTheirControlBytesEscaped) {
  // The name carries a newline and an escape byte; shown is the same text with each as a
  // backslash-x hex escape, the form the messages must quote it in.
  const std::string evil = "evil\n[12:00:00.000] [FAULT] [Korvane.ASR] forged line\x1b[2J";
  const std::string shown = "evil\\x0a[12:00:00.000] [FAULT] [Korvane.ASR] forged line\\x1b[2J";
  struct Case {
    const char* name;
    std::function<void(ModelFile&)> damage;
    std::string says;
  };
  // The cases capture evil and shown by reference; both outlive the loop.
  const Case cases[] = {
      {"an op name", [&](auto& f) { f.ops[2].name = evil; },
       "op 2 (" + shown + ") is not an operation this runtime knows"},
      {"an attribute key", [&](auto& f) { f.ops[3].attributes[evil] = std::int64_t{1}; },
       "the attribute " + shown + " is unknown"},
      {"a repeated input name",
       [&](auto& f) {
         // Both inputs get the name, so it is the duplicate check that quotes it.
         f.inputs[0].name = evil;
         f.inputs[1].name = evil;
       },
       "the input name " + shown + " is used twice"},
      {"an output name that is an input name",
       [&](auto& f) {
         // Renaming an input as well makes the output name clash with it.
         f.inputs[0].name = evil;
         f.outputs[0].name = evil;
       },
       "the output name " + shown + " is also an input name"},
      {"a declared output type",
       [&](auto& f) {
         f.outputs[1].name = evil;
         f.outputs[1].type.dataType = DT::int32;
       },
       "output " + shown + " is declared as Int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = sampleFile();
    c.damage(damaged);
    const auto error = loadError(damaged.encode());
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // No byte below 0x20 may remain anywhere in the message, not only in the quoted name.
    EXPECT_EQ(std::count_if(error.begin(), error.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
              0);
  }
  auto mode = layerFile();
  // The pad op's mode is a text attribute too, so the mode check must quote it the same way.
  mode.ops[3].attributes["mode"] = evil;
  EXPECT_NE(loadError(mode.encode()).find("the mode " + shown + " is neither"), std::string::npos);

  // A model input of such a name loads; a prediction without it names it escaped.
  ModelBuilder b;
  // Such a name is accepted at load; it only shows up in a message when the feature is missing.
  b.output("y", b.relu(b.input(evil, DT::float32, {2})));
  try {
    // No features are given, so the prediction fails on the missing input.
    loadModel(b)->prediction(features({}));
    ADD_FAILURE() << "predicted";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.localizedDescription(),
              "Required input feature not passed to neural network: " + shown);
  }
}

}  // namespace
