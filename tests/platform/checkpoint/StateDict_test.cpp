/*
 * Tests StateDict, which reads the pickled state dict inside an archive's model_weights.ckpt zip
 * and exposes each tensor's key, element type, shape, stride and storage offset. StateDict::read
 * runs on an open NemoArchive. readFloat32 then copies values out as float, converting other
 * element types and walking strided views in row-major order. contiguousFloat32 gives the file
 * byte range of a float32 tensor whose elements lie contiguously. The reference fixture covers a
 * real checkpoint, small synthesized checkpoints cover conversions and views, and a table of
 * malformed files checks that each fault gives a one-line CheckpointError saying what is wrong.
 */
#include "platform/checkpoint/StateDict.hpp"

#include "platform/checkpoint/CheckpointError.hpp"
#include "tests/support/NemoWriter.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using platform::checkpoint::CheckpointError;
using platform::checkpoint::ElementType;
using platform::checkpoint::NemoArchive;
using platform::checkpoint::StateDict;
using platform::checkpoint::TensorInfo;
namespace nemo = testsupport::nemo;

const std::filesystem::path kFixture =
    std::filesystem::path(PARAKEET_TINY) / "parakeet-tiny-ref.nemo";

// Sizes the buffer to the tensor's element count, so readFloat32 fills it from element 0; a scalar
// has an empty shape and one element.
std::vector<float> readAll(const StateDict& state, const TensorInfo& tensor) {
  std::vector<float> values(static_cast<std::size_t>(tensor.elementCount()));
  state.readFloat32(tensor, values);
  return values;
}

TEST(StateDict, ReadsTheFixturesTensors) {
  testsupport::TempDir scratch;
  const auto archive = NemoArchive::open(kFixture, scratch.path());
  // The front and back keys pin down the order in which tensors() lists the 109 tensors.
  const auto state = StateDict::read(archive);
  ASSERT_EQ(state.tensors().size(), 109u);
  EXPECT_EQ(state.tensors().front().key, "preprocessor.featurizer.window");
  EXPECT_EQ(state.tensors().back().key, "joint.joint_net.2.bias");
  std::size_t floats = 0;
  for (const auto& t : state.tensors()) {
    if (t.type == ElementType::float32) {
      ++floats;
      EXPECT_TRUE(t.rowMajor()) << t.key;
    }
  }
  // 107 of the 109 tensors are float32, and every one of those is row-major.
  EXPECT_EQ(floats, 107u);

  // Row-major strides are the products of the later sizes: shape {1, 128, 257} gives {128×257 =
  // 32896, 257, 1}. A scalar has an empty shape and an empty stride.
  struct Shape {
    const char* key;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;
  } shapes[] = {
      {"preprocessor.featurizer.window", {400}, {1}},
      {"preprocessor.featurizer.fb", {1, 128, 257}, {32896, 257, 1}},
      {"encoder.pre_encode.conv.0.weight", {32, 1, 3, 3}, {9, 9, 3, 1}},
      {"encoder.layers.1.self_attn.pos_bias_u", {2, 32}, {32, 1}},
      {"decoder.prediction.embed.weight", {33, 32}, {32, 1}},
      {"joint.joint_net.2.bias", {38}, {1}},
      {"encoder.layers.0.conv.batch_norm.num_batches_tracked", {}, {}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.key);
    const TensorInfo* t = state.find(s.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->shape, s.shape);
    EXPECT_EQ(t->stride, s.stride);
    EXPECT_EQ(t->storageOffset, 0);
  }

  // The front end's window is the symmetric Hann window of 400 points.
  const auto window = readAll(state, *state.find("preprocessor.featurizer.window"));
  for (std::size_t n = 0; n < window.size(); ++n) {
    // The symmetric Hann window divides by N−1 = 399, so both end points are zero; 1e-6 allows for
    // float rounding.
    EXPECT_NEAR(window[n], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 399.0), 1e-6) << n;
  }
  // The blank's embedding row (the padding index, 32) is zero; the row before it is not.
  const auto embedding = readAll(state, *state.find("decoder.prediction.embed.weight"));
  // In the 33×32 embedding, row 32 starts at flat index 32×32 = 1024 and runs to the end, 32
  // values.
  EXPECT_EQ(std::vector<float>(embedding.begin() + 32 * 32, embedding.end()),
            std::vector<float>(32, 0.0f));
  EXPECT_NE(std::vector<float>(embedding.begin() + 31 * 32, embedding.begin() + 32 * 32),
            std::vector<float>(32, 0.0f));

  const TensorInfo* tracked = state.find("encoder.layers.1.conv.batch_norm.num_batches_tracked");
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->type, ElementType::int64);
  // The int64 count 1000 is converted to float on read, but contiguousFloat32 gives no range
  // because the tensor is not float32.
  EXPECT_EQ(readAll(state, *tracked), std::vector<float>{1000.0f});
  EXPECT_EQ(state.contiguousFloat32(*tracked), std::nullopt);

  // The float32 tensors' bytes lie in the file where the extent says, 64-byte aligned.
  const std::string file = testsupport::readFile(kFixture);
  const TensorInfo& fb = *state.find("preprocessor.featurizer.fb");
  const auto extent = state.contiguousFloat32(fb);
  ASSERT_TRUE(extent);
  EXPECT_EQ(extent->offset % 64, 0u);
  // 128×257 float32 elements take 32896×4 = 131584 bytes, and the leading axis of one adds
  // nothing.
  ASSERT_EQ(extent->size, 128u * 257 * 4);
  std::vector<float> fromFile(128 * 257);
  std::memcpy(fromFile.data(), file.data() + extent->offset, extent->size);
  EXPECT_EQ(readAll(state, fb), fromFile);
  // A part from the middle.
  std::vector<float> part(300);
  // The third argument is the first flat element, so 300 values from element 1000 are read; since
  // fb is contiguous, they equal the file's floats 1000 to 1299.
  state.readFloat32(fb, part, 1000);
  EXPECT_EQ(part, std::vector<float>(fromFile.begin() + 1000, fromFile.begin() + 1300));
}

TEST(StateDict, AGzipCopyReadsTheSameAndOutlivesItsArchive) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "gz.nemo", nemo::gzip(testsupport::readFile(kFixture)));
  // The reference is opened in place from the fixture and so writes nothing into dir.
  const auto reference = StateDict::read(NemoArchive::open(kFixture, dir.path()));
  const auto scratch = dir / "scratch";
  std::filesystem::create_directories(scratch);
  std::optional<StateDict> state;
  {
    const auto archive = NemoArchive::open(dir / "gz.nemo", scratch);
    // The archive leaves scope here, but the StateDict keeps the inflated copy it reads from.
    state = StateDict::read(archive);
  }
  // The inflated copy stays while the state dict reads it.
  EXPECT_FALSE(std::filesystem::is_empty(scratch));
  // Compares whole TensorInfo lists, so the keys, types, shapes, strides and offsets all match the
  // plain read.
  ASSERT_EQ(state->tensors(), reference.tensors());
  for (const auto& t : reference.tensors()) {
    EXPECT_EQ(readAll(*state, t), readAll(reference, t)) << t.key;
    EXPECT_EQ(state->contiguousFloat32(t), reference.contiguousFloat32(t)) << t.key;
  }
  // Dropping the state dict releases the last hold on the inflated copy, which then goes.
  state.reset();
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

// ---- small state dicts ----

const std::string kSix = nemo::rawBytes(std::vector<float>{0, 1, 2, 3, 4, 5});

// Builds a float32 view over a storage, by default storage "0" of six elements; shape, stride and
// offset describe the view, not the storage.
nemo::Tensor floats(std::string key, std::vector<std::int64_t> shape,
                    std::vector<std::int64_t> stride, std::int64_t offset = 0,
                    std::int64_t storageElements = 6, std::string storageKey = "0") {
  return {.key = std::move(key),
          .storageKey = std::move(storageKey),
          .storageElements = storageElements,
          .shape = std::move(shape),
          .stride = std::move(stride),
          .offset = offset};
}

// Builds a one-axis contiguous tensor covering a whole storage of the named storage type.
nemo::Tensor typed(std::string key, std::string storageType, std::int64_t elements,
                   std::string storageKey) {
  return {.key = std::move(key),
          .storageKey = std::move(storageKey),
          .storageElements = elements,
          .shape = {elements},
          .stride = {1},
          .storageType = std::move(storageType)};
}

// Wraps a pickle and its storages into a checkpoint zip whose entries sit under the folder
// "archive", then into a .nemo tar; extra zip entries are added beside them.
std::string nemoOf(const std::string& pickle,
                   const std::map<std::string, std::string>& storages = {{"0", kSix}},
                   std::vector<nemo::ZipEntry> extra = {}) {
  return nemo::nemoArchive(nemo::checkpointZip(pickle, storages, "archive", std::move(extra)));
}

// Pickles the given tensors as a state dict, then packs them as above.
std::string nemoOf(const std::vector<nemo::Tensor>& tensors,
                   const std::map<std::string, std::string>& storages = {{"0", kSix}}) {
  return nemoOf(nemo::stateDictPickle(tensors), storages);
}

// Packs raw 16-bit patterns for the float16 and bfloat16 storages.
std::string halves(const std::vector<std::uint16_t>& bits) {
  return nemo::rawBytes(bits);
}

TEST(StateDict, ConvertsStoragesAndCopiesViewsOut) {
  const float inf = std::numeric_limits<float>::infinity();
  // first is the flat element the read starts at; values are the floats expected from there on.
  struct Read {
    const char* key;
    std::int64_t first;
    std::vector<float> values;
  };
  // Views are read in row-major order. For shape {3, 2} with stride {1, 3}, element (i, j) is
  // storage element i + 3j, giving 0, 3, 1, 4, 2, 5; from element 1, three values are 3, 1, 4. For
  // shape {2, 1, 3} with stride {1, 7, 2}, the axis of size one never moves, so (i, 0, k) is i +
  // 2k, giving 0, 2, 4, 1, 3, 5. Float64 −1e300 rounds to −inf, and int32 2147483647 rounds to
  // 2147483648.0f.
  struct Case {
    const char* name;
    std::vector<nemo::Tensor> tensors;
    std::map<std::string, std::string> storages;
    std::vector<Read> reads;
  } cases[] = {
      {"float16, with a subnormal, the largest, infinity and a negative zero",
       {typed("h", "HalfStorage", 8, "0")},
       {{"0", halves({0x3C00, 0xC100, 0x7BFF, 0x0001, 0x0400, 0x7C00, 0x8000, 0x3555})}},
       {{"h", 0, {1.0f, -2.5f, 65504.0f, 0x1p-24f, 0x1p-14f, inf, -0.0f, 0.333251953125f}}}},
      {"bfloat16, the high half of a float32",
       {typed("b", "BFloat16Storage", 3, "0")},
       {{"0", halves({0x3F80, 0xC040, 0x3E20})}},
       {{"b", 0, {1.0f, -3.0f, 0.15625f}}}},
      {"float64, rounded",
       {typed("d", "DoubleStorage", 3, "0")},
       {{"0", nemo::rawBytes(std::vector<double>{0.1, -1e300, 2.5})}},
       {{"d", 0, {0.1f, -inf, 2.5f}}}},
      {"int64 and int32",
       {typed("l", "LongStorage", 3, "0"), typed("i", "IntStorage", 2, "1")},
       {{"0", nemo::rawBytes(std::vector<std::int64_t>{12345, -7, std::int64_t{1} << 40})},
        {"1", nemo::rawBytes(std::vector<std::int32_t>{-1, 2147483647})}},
       {{"l", 0, {12345.0f, -7.0f, 0x1p40f}}, {"i", 0, {-1.0f, 2147483648.0f}}}},
      {"two keys on one storage, the second a part of it",
       {floats("all", {6}, {1}), floats("tail", {3}, {1}, 3)},
       {{"0", kSix}},
       {{"all", 0, {0, 1, 2, 3, 4, 5}}, {"tail", 0, {3, 4, 5}}}},
      {"a transposed view, whole and in part",
       {floats("t", {3, 2}, {1, 3})},
       {{"0", kSix}},
       {{"t", 0, {0, 3, 1, 4, 2, 5}}, {"t", 1, {3, 1, 4}}}},
      {"a strided slice and a scalar at an offset",
       {floats("column", {2}, {3}, 1), floats("scalar", {}, {}, 5)},
       {{"0", kSix}},
       {{"column", 0, {1, 4}}, {"scalar", 0, {5}}}},
      {"a three-axis permutation with an axis of one",
       {floats("p", {2, 1, 3}, {1, 7, 2})},
       {{"0", kSix}},
       {{"p", 0, {0, 2, 4, 1, 3, 5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "c.nemo", nemoOf(c.tensors, c.storages));
    const auto state = StateDict::read(NemoArchive::open(dir / "c.nemo", dir.path()));
    ASSERT_EQ(state.tensors().size(), c.tensors.size());
    for (const auto& r : c.reads) {
      SCOPED_TRACE(r.key);
      const TensorInfo* t = state.find(r.key);
      ASSERT_NE(t, nullptr);
      std::vector<float> values(r.values.size());
      state.readFloat32(*t, values, r.first);
      ASSERT_EQ(values.size(), r.values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Compares exactly, since each conversion has a single correct float result.
        EXPECT_EQ(values[i], r.values[i]) << i;
        // −0.0f compares equal to 0.0f, so only the sign bit shows the negative zero was kept.
        EXPECT_EQ(std::signbit(values[i]), std::signbit(r.values[i])) << i;
      }
    }
  }
}

TEST(StateDict, GivesTheFileRangeOfContiguousFloatTensorsOnly) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "c.nemo",
                         nemoOf({floats("tail", {3}, {1}, 3), floats("t", {3, 2}, {1, 3}),
                                 typed("h", "HalfStorage", 2, "1")},
                                {{"0", kSix}, {"1", halves({0x3C00, 0x3C00})}}));
  const auto archive = NemoArchive::open(dir / "c.nemo", dir.path());
  const auto state = StateDict::read(archive);
  // tail starts at element 3 of a contiguous float32 storage, so its range is three floats, 12
  // bytes.
  const auto tail = state.contiguousFloat32(*state.find("tail"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size, 12u);
  float values[3];
  // Reading through the archive's descriptor at tail->offset shows the offset is absolute within
  // the archive file.
  ASSERT_EQ(::pread(archive.descriptor(), values, sizeof values, static_cast<off_t>(tail->offset)),
            static_cast<ssize_t>(sizeof values));
  EXPECT_EQ(std::vector<float>(values, values + 3), (std::vector<float>{3, 4, 5}));
  // The transposed view is not contiguous and the half tensor is not float32, so neither has a
  // range.
  EXPECT_EQ(state.contiguousFloat32(*state.find("t")), std::nullopt);
  EXPECT_EQ(state.contiguousFloat32(*state.find("h")), std::nullopt);
  // A range past the tensor, and a tensor the state dict does not hold.
  std::vector<float> four(4);
  // tail has 3 elements, so a 4-value read runs past it and throws.
  EXPECT_THROW(state.readFloat32(*state.find("tail"), four), CheckpointError);
  TensorInfo forged = *state.find("tail");
  // An offset of 4 with 3 elements reaches storage element 7 of 6, so even a 3-value read is
  // refused.
  forged.storageOffset = 4;
  EXPECT_THROW(state.readFloat32(forged, std::span<float>(four).first(3)), CheckpointError);
  // No storage "9" exists in this state dict, so a forged key is refused as well.
  forged.storageKey = "9";
  EXPECT_THROW(state.contiguousFloat32(forged), CheckpointError);
}

// ---- malformed inputs ----

std::string fixtureWith(std::size_t at, std::string_view bytes) {
  // Overwrites bytes.size() bytes at `at` in a copy of the fixture, leaving the file length
  // unchanged.
  std::string file = testsupport::readFile(kFixture);
  file.replace(at, bytes.size(), bytes);
  return file;
}

std::string pickleOf(std::string_view ops) {
  // Pickle() starts with two bytes of its own, which is why the messages below report the first of
  // `ops` at byte 2.
  return nemo::Pickle().op(ops).bytes;
}

// OrderedDict() holding `ops`' values under `key`, as a state dict would hold a tensor.
std::string stateDictHolding(std::string_view key, std::string_view ops) {
  // Calls OrderedDict with an empty tuple, pushes the key, runs `ops` to push the value, stores it
  // with SETITEM and ends with STOP.
  return nemo::Pickle()
      .global("collections", "OrderedDict")
      .op(")R")
      .string(key)
      .op(ops)
      .op("s.")
      .bytes;
}

TEST(StateDict, RefusesMalformedInputsSayingWhatIsWrong) {
  const nemo::Tensor w = floats("w", {2, 3}, {3, 1});
  const std::string pax = nemo::paxRecord("mtime", "1.5");
  const std::string fixture = testsupport::readFile(kFixture);
  // BININT1 0 followed by 40 TUPLE1 opcodes nests a tuple 40 deep. The first TUPLE1 sits at byte
  // 4, so the one making depth 33 sits at byte 36, where the limit of 32 is passed.
  std::string deepTuple = pickleOf(std::string("K\0", 2));
  deepTuple += std::string(40, '\x85');
  struct Case {
    const char* name;
    std::string file;
    // Each message is matched as a substring. In one case the fixture is cut at 700000 while the
    // weights header sits at byte 250880, so the file ends 700000 − 250880 − 512 = 448608 bytes
    // after that 512-byte header.
    const char* message;
    // Only the inflate-limit case lowers this, to 2u << 20 = 2097152 bytes, below its 3 << 20
    // bytes of zeros.
    std::uint64_t inflateLimit = NemoArchive::kMaxInflatedBytes;
  } cases[] = {
      // The tar.
      {"a pax header that no member follows",
       nemo::tar({{.name = "./", .type = '5'}})
           .replace(
               0, 512,
               nemo::tarHeader({.name = "././@PaxHeader", .data = std::string(), .type = 'x'})),
       "has a pax header or long name at byte 0 that no member follows"},
      {"a pax record running past its header",
       nemo::tar({{.name = "./a", .data = "a", .pax = "99 path=./b\n"}}),
       "has a malformed pax record at byte 512: its length runs past the header"},
      {"a pax record without key=value",
       nemo::tar({{.name = "./a", .data = "a", .pax = "8 pathx\n"}}),
       "has a malformed pax record at byte 512: no key=value"},
      {"a tar cut inside the weights", fixture.substr(0, 700000),
       "is cut short: the entry at byte 250880 holds 1213761 bytes, and the file ends 448608 "
       "bytes after its header"},
      {"a tar cut before its end marker", fixture.substr(0, 1465344),
       "is cut short: it ends at byte 1465344, before its end-of-archive marker"},
      {"a header with a bad checksum", fixtureWith(1024 + 2, "X"),
       "has a tar header with a bad checksum at byte 1024"},
      {"a member name holding ..",
       nemo::tar({{.name = "./../model_weights.ckpt", .data = "x", .pax = pax}}),
       "has a member named \u201c./../model_weights.ckpt\u201d at byte 1024, which holds \"..\""},
      {"an absolute member name", nemo::tar({{.name = "/etc/passwd", .data = "x"}}),
       "has a member named \u201c/etc/passwd\u201d at byte 0, which is absolute"},
      {"an absolute name in a pax path",
       nemo::tar({{.name = "./a", .data = "x", .pax = nemo::paxRecord("path", ".//etc/x")}}),
       "has a member named \u201c.//etc/x\u201d at byte 1024, which is absolute"},
      {"a member twice",
       nemo::tar({{.name = "./model_weights.ckpt", .data = "1"},
                  {.name = "model_weights.ckpt", .data = "2"}}),
       "holds the member \u201cmodel_weights.ckpt\u201d twice"},
      {"no weights", nemo::tar({{.name = "./model_config.yaml", .data = "x"}}),
       "has no member \u201cmodel_weights.ckpt\u201d"},
      // gzip.
      {"a gzip stream cut short", nemo::gzip(nemoOf({w})).substr(0, 200),
       "is cut short: its gzip stream ends after"},
      {"a damaged gzip stream",
       [&] {
         std::string z = nemo::gzip(nemoOf({w}));
         // Six bytes from the end falls in the gzip trailer's CRC-32, so inflation completes but
         // the data check fails.
         z[z.size() - 6] ^= 0x55;
         return z;
       }(),
       "has a damaged gzip stream (incorrect data check)"},
      {"bytes after the gzip stream", nemo::gzip(nemoOf({w})) + std::string(7, '\0') + "junk",
       "has bytes after its gzip stream, at byte"},
      {"an archive that inflates past the limit", nemo::gzip(std::string(3 << 20, '\0')),
       "inflates to more than 2097152 bytes", 2u << 20},
      // The zip.
      {"weights that are not a zip", nemo::nemoArchive(std::string(100, 'x')),
       "The checkpoint \u201cmodel_weights.ckpt\u201d is not a zip: it has no end record"},
      {"a compressed entry",
       nemo::nemoArchive(nemo::zip({{"archive/data.pkl", "x\x9c", 8}, {"archive/version", "3\n"}})),
       "The zip entry \u201carchive/data.pkl\u201d of the checkpoint "
       "\u201cmodel_weights.ckpt\u201d is compressed (method 8); only stored entries are read"},
      {"a big-endian byte order",
       nemoOf(nemo::stateDictPickle({w}), {{"0", kSix}}, {{"archive/byteorder", "big"}}),
       "stores its tensors in byte order \u201cbig\u201d; only little is read"},
      {"no data.pkl", nemo::nemoArchive(nemo::zip({{"archive/version", "3\n"}})),
       "has no data.pkl in a folder"},
      {"two data.pkl folders",
       nemo::nemoArchive(nemo::zip({{"a/data.pkl", "."}, {"b/data.pkl", "."}})),
       "holds data.pkl in two folders, \u201ca\u201d and \u201cb\u201d"},
      {"a local header moved", fixtureWith(251392 + 2, "\x05\x06"),
       "\u201cmodel_weights/data.pkl\u201d of the checkpoint \u201cmodel_weights.ckpt\u201d has no "
       "local header where it says"},
      {"a storage entry missing", nemoOf({w}, {{"1", kSix}}),
       "has no entry \u201carchive/data/0\u201d for the storage of the tensor \u201cw\u201d"},
      {"a storage of another size", nemoOf({w}, {{"0", kSix.substr(4)}}),
       "holds 20 bytes in \u201carchive/data/0\u201d, where its 6 float32 elements take 24"},
      // The pickle: opcodes, globals and calls.
      {"protocol 4", nemoOf(std::string("\x80\x04}.")),
       "The checkpoint's pickle, at byte 0: protocol 4; only protocol 2 is read"},
      {"an opcode a state dict does not use", nemoOf(pickleOf("N.")),
       "The checkpoint's pickle, at byte 2: opcode 0x4E (NONE), which a state dict of tensors "
       "does not use"},
      {"a byte that is no opcode", nemoOf(pickleOf("\xff.")),
       "at byte 2: opcode 0xFF (not an opcode)"},
      {"STACK_GLOBAL", nemoOf(pickleOf("\x93.")), "at byte 2: opcode 0x93 (STACK_GLOBAL)"},
      {"os.system", nemoOf(pickleOf("cos\nsystem\n)R.")),
       "at byte 2: the global \u201cos.system\u201d is refused: only collections.OrderedDict, "
       "torch._utils._rebuild_tensor_v2 and torch's storage types are allowed"},
      {"a storage type not read", nemoOf(pickleOf("ctorch\nByteStorage\n.")),
       "the storage type \u201ctorch.ByteStorage\u201d is not read"},
      {"REDUCE on a storage type", nemoOf(pickleOf("ctorch\nFloatStorage\n)R.")),
       "at byte 23: REDUCE calls the global torch.FloatStorage; only OrderedDict() and "
       "_rebuild_tensor_v2(...) are called"},
      {"REDUCE on a string", nemoOf(nemo::Pickle().string("a").op(")R.").bytes),
       "REDUCE calls a string; only OrderedDict()"},
      {"OrderedDict with arguments", nemoOf(pickleOf("ccollections\nOrderedDict\nK\x01\x85R.")),
       "OrderedDict is called with 1 argument; only OrderedDict() is read"},
      {"a seventh _rebuild_tensor_v2 argument",
       nemoOf(nemo::stateDictPickle({w}, {.seventhArgument = true})),
       "_rebuild_tensor_v2 takes 6 arguments here, not 7"},
      {"a persistent id of another form",
       nemoOf(stateDictHolding("w", nemo::Pickle{""}.string("storage").op("\x85Q").bytes)),
       "a persistent id (a tuple of 1 item) that is not (\"storage\", storage type, key, "
       "location, element count)"},
      {"BUILD of another state",
       nemoOf(nemo::Pickle()
                  .global("collections", "OrderedDict")
                  .op(")R}")
                  .string("x")
                  .integer(1)
                  .op("sb.")
                  .bytes),
       "BUILD gives a dictionary the state a dictionary; only the state dict's _metadata is "
       "accepted"},
      // The pickle: the stack, the memo and the data.
      {"a memo entry never stored", nemoOf(pickleOf("h\x05.")),
       "at byte 2: BINGET of memo entry 5, which was never stored"},
      {"a stack underflow", nemoOf(pickleOf("\x85.")),
       "at byte 2: TUPLE1 finds too few items on the stack (stack underflow)"},
      {"an item below a mark out of reach", nemoOf(pickleOf("K\x01(\x85.")),
       "at byte 5: TUPLE1 finds too few items on the stack (stack underflow)"},
      {"a missing mark", nemoOf(pickleOf("K\x01t.")), "at byte 4: TUPLE without a mark"},
      {"over-deep nesting", nemoOf(deepTuple + "."), "at byte 36: values nest deeper than 32"},
      {"a string past the data", nemoOf(pickleOf(std::string("X\xff\0\0\0ab", 7))),
       "at byte 2: a string of 255 bytes runs past the end of the pickle"},
      {"a string past the bound",
       nemoOf(nemo::Pickle().string(std::string(70000, 's')).op(".").bytes),
       "at byte 2: a string of 70000 bytes, more than the 65536 read"},
      {"an end without STOP", nemoOf(pickleOf("}")), "at byte 3: it ends without STOP"},
      {"bytes after STOP", nemoOf(pickleOf("}.}")), "at byte 3: 1 byte after STOP"},
      {"a key that is not a string", nemoOf(pickleOf("}K\x01K\x02s.")),
       "at byte 7: a dictionary key that is an integer, not a string"},
      {"a value that is not a tensor", nemoOf(stateDictHolding("w", "K\x01")),
       "the state dict's \u201cw\u201d is an integer, not a tensor"},
      {"a key twice", nemoOf({w, w}), "the state dict holds \u201cw\u201d twice"},
      // The views.
      {"a storage offset out of range", nemoOf({floats("w", {1}, {1}, 6)}),
       "The tensor \u201cw\u201d reaches element 6 of its storage \u201c0\u201d, which holds 6 "
       "(offset 6)"},
      {"a size out of range", nemoOf({floats("w", {4}, {1}, 3)}),
       "reaches element 6 of its storage \u201c0\u201d, which holds 6 (offset 3)"},
      {"a stride out of range", nemoOf({floats("w", {2, 3}, {3, 2})}),
       "reaches element 7 of its storage \u201c0\u201d, which holds 6 (offset 0)"},
      {"an element count that overflows",
       nemoOf({floats("w", {2147483647, 2147483647, 2147483647}, {0, 0, 0})}),
       "The tensor \u201cw\u201d has an element count that overflows"},
      {"a broadcast view larger than its storage", nemoOf({floats("w", {1000}, {0})}),
       "has 1000 elements, more than the 6 of its storage \u201c0\u201d"},
      {"a negative stride", nemoOf({floats("w", {2}, {-1}, 1)}), "has a negative stride on axis 0"},
      {"sizes and strides of other lengths", nemoOf({floats("w", {6}, {1, 1})}),
       "has 1 axis and 2 strides"},
      {"a storage with other counts", nemoOf({floats("a", {6}, {1}), floats("b", {6}, {1}, 0, 7)}),
       "the tensors \u201ca\u201d and \u201cb\u201d share the storage \u201c0\u201d, one as 6 "
       "float32 elements, the other as 7 float32 elements"},
      {"a storage with another type",
       nemoOf({floats("a", {6}, {1}), typed("b", "IntStorage", 6, "0")}),
       "one as 6 float32 elements, the other as 6 int32 elements"},
  };
  // In the view cases, the reported element is the offset plus the sum over axes of (size − 1) ×
  // stride. Shape {4} at offset 3 reaches 3 + 3 = 6, and shape {2, 3} with stride {3, 2} reaches 3
  // + 4 = 7, each past a storage of 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "bad.nemo", c.file);
    try {
      // A default stop token and the case's limit are passed. A fault may surface in open, in read
      // or in readFloat32, so every tensor is read before success is declared.
      const auto archive = NemoArchive::open(dir / "bad.nemo", dir.path(), {}, c.inflateLimit);
      const auto state = StateDict::read(archive);
      for (const auto& t : state.tensors()) {
        std::vector<float> values(static_cast<std::size_t>(t.elementCount()));
        state.readFloat32(t, values);
      }
      ADD_FAILURE() << "read without an error";
    } catch (const CheckpointError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      // Each message must fit on one line.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(e.domain(), "Korvane.CheckpointError");
    }
  }
}

}  // namespace
