// The .nemo files the writer makes, checked block by block: the tar as Python's tarfile
// writes it, PyTorch's zip inside it, and the pickle PyTorch writes.
#include "tools/forge/NemoWriter.hpp"

#include "platform/base/Error.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/NemoArchive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using forge::ElementType;
using forge::NemoTensor;
using forge::NemoWriter;

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N - 1 drops only the literal's terminating NUL and keeps any embedded NULs, which a `const
  // char*` constructor would stop at.
  return std::string(literal, N - 1);
}

// Writes the low `bytes` bytes of value, least significant first; e.g. le(0x0808, 2) gives two
// bytes 08 08. It is used to rebuild the expected zip data descriptor.
std::string le(std::uint64_t value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

// A storage's bytes: a pattern that shows any byte written at the wrong place.
std::byte patternAt(std::size_t storage, std::uint64_t position) {
  // The storage index shifts each storage's sequence, position × 7 changes every byte, and
  // position / 4099 adds one more every 4099 bytes. E.g. storage 1, position 4099: 31 + 28693 + 1
  // = 28725, and 28725 & 0xFF = 53.
  return static_cast<std::byte>((storage * 31 + position * 7 + position / 4099) & 0xFF);
}
forge::StorageProducer pattern(std::size_t storage) {
  // The writer may ask for any offset and span size, so each byte is computed from offset + i
  // alone and comes out the same however a storage is split into pieces.
  return [storage](std::uint64_t offset, std::span<std::byte> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = patternAt(storage, offset + i);
  };
}
std::string patternBytes(std::size_t storage, std::uint64_t size) {
  std::string bytes;
  // The whole storage from position 0, for comparison with the bytes found in its zip entry.
  for (std::uint64_t i = 0; i < size; ++i) bytes += static_cast<char>(patternAt(storage, i));
  return bytes;
}

// A checkpoint with one 2×3 tensor on its own storage, two artifacts listed out of name order, and
// module metadata for the root and "layer".
forge::NemoCheckpoint smallCheckpoint() {
  forge::NemoCheckpoint c;
  c.configYaml = "encoder:\n  d_model: 4\n";
  // 700 bytes span two 512-byte blocks, so this member's data needs padding up to 1024.
  c.artifacts = {{"b7_tokenizer.model", std::string(700, 'm')}, {"a3_vocab.txt", "x\n##y\n"}};
  NemoTensor weight;
  weight.key = "layer.weight";
  weight.shape = {2, 3};
  weight.data = pattern(0);
  c.tensors.push_back(weight);
  c.metadata = {{"", 1}, {"layer", 1}};
  return c;
}

TEST(NemoWriter, TheTarIsPythonsWithAPaxHeaderBeforeEveryMember) {
  struct Case {
    const char* name;
    bool pax;
    bool gzip;
  };
  // The same checkpoint is written as pax, as plain ustar and as gzip-wrapped pax, and each result
  // is read back header by header.
  const Case cases[] = {{"pax", true, false}, {"plain ustar", false, false}, {"gzip", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    forge::NemoWriteOptions options;
    options.pax = c.pax;
    options.gzip = c.gzip;
    // The fraction can only survive in a pax mtime record; the ustar header field holds whole
    // seconds.
    options.modifiedTime = 1767225600.75;
    const forge::NemoCheckpoint checkpoint = smallCheckpoint();
    const auto result = NemoWriter::write(temp / "m.nemo", checkpoint, options);

    const std::string file = testsupport::readFile(temp / "m.nemo");
    // A gzip stream begins with the bytes 1F 8B; rfind at position 0 tests only that prefix.
    EXPECT_EQ(file.rfind("\x1F\x8B", 0) == 0, c.gzip);
    const std::string archive = c.gzip ? nemotest::gunzip(file) : file;
    // archiveBytes counts the uncompressed tar, so in the gzip case it is compared with the
    // inflated size, not the file size.
    EXPECT_EQ(archive.size(), result.archiveBytes);
    // 10240 is twenty 512-byte blocks, the record size the whole archive is padded to.
    EXPECT_EQ(archive.size() % 10240, 0u);
    std::size_t end = 0;
    const auto blocks = nemotest::tarBlocks(archive, &end);
    // At least two zero blocks must follow the last member, and only zeros may come after them.
    EXPECT_GE(archive.size(), end + 1024);
    EXPECT_EQ(archive.find_first_not_of('\0', end), std::string::npos);

    struct Member {
      std::string name;
      char type;
      std::uint64_t mode;
      std::string data;
    };
    // The directory entry comes first, then members in name order, with the weights last. The
    // weights member's bytes are checked in the zip test, not here.
    const std::vector<Member> expected = {
        {"./", '5', 0700, ""},
        {"./a3_vocab.txt", '0', 0644, checkpoint.artifacts[1].second},
        {"./b7_tokenizer.model", '0', 0644, checkpoint.artifacts[0].second},
        {"./model_config.yaml", '0', 0644, checkpoint.configYaml},
        {"./model_weights.ckpt", '0', 0644, ""}};
    // With pax on, each member has its own pax header just before it, so the pax header is block
    // 2i and the member is block 2i + 1.
    ASSERT_EQ(blocks.size(), expected.size() * (c.pax ? 2 : 1));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      if (c.pax) {
        const auto& pax = blocks[2 * i];
        EXPECT_EQ(pax.name, "././@PaxHeader");
        EXPECT_EQ(pax.type, 'x');
        // 2 digits + 1 space + 6 for "mtime=" + 13 for the time + 1 newline = 23.
        EXPECT_EQ(pax.data, "23 mtime=1767225600.75\n");  // the length counts itself
        EXPECT_TRUE(pax.checksumRight);
        // The magic field is "ustar", a NUL, then version "00". The literal is split so that "\0"
        // and "00" are not read as one octal escape.
        EXPECT_EQ(pax.magic, std::string("ustar\0"
                                         "00",
                                         8));
      }
      const auto& member = blocks[c.pax ? 2 * i + 1 : i];
      EXPECT_TRUE(member.checksumRight);
      EXPECT_EQ(member.magic, std::string("ustar\0"
                                          "00",
                                          8));
      EXPECT_EQ(member.offset % 512, 0u);
      EXPECT_EQ(member.name, expected[i].name);
      EXPECT_EQ(member.type, expected[i].type);
      EXPECT_EQ(member.mode, expected[i].mode);
      EXPECT_EQ(member.owner, "root");
      // tarfile rounds the time beside an exact pax record, and truncates it alone.
      EXPECT_EQ(member.mtime, c.pax ? 1767225601u : 1767225600u);
      if (expected[i].name == "./model_weights.ckpt") {
        // weightsOffset is where the zip's first byte lands in the tar, just past this member's
        // 512-byte header. The zip test uses it to check alignment within the whole file.
        EXPECT_EQ(member.offset + 512, result.weightsOffset);
        EXPECT_EQ(member.size, result.weightsBytes);
      } else {
        EXPECT_EQ(member.data, expected[i].data);
      }
    }
  }
}

// Twelve storages, a view, a custom folder and an extra entry. The test walks the central
// directory and each local header, checking back-to-back layout, 64-byte data alignment, sizes,
// CRCs and the zip64 end records.
TEST(NemoWriter, ZipEntriesAreAlignedAndTheCentralDirectoryHoldsTheirSizesAndCrcs) {
  testsupport::TempDir temp;
  forge::NemoCheckpoint checkpoint;
  // Twelve storages, so that their entries sort as strings (10 and 11 before 2); the first
  // is over a MiB, filled in several pieces.
  std::vector<std::uint64_t> storageBytes;
  for (std::size_t i = 0; i < 12; ++i) {
    NemoTensor t;
    t.key = "t" + std::to_string(i);
    // Storage 3 is an int64 scalar, storage 4 is float16, and the rest are float32.
    t.type = i == 3 ? ElementType::int64 : i == 4 ? ElementType::float16 : ElementType::float32;
    t.shape = i == 0 ? std::vector<std::int64_t>{300001}
                     : std::vector<std::int64_t>{3, static_cast<std::int64_t>(i) + 1};
    if (i == 3) t.shape = {};
    t.data = pattern(i);
    checkpoint.tensors.push_back(t);
    // The element count is 300001 for storage 0, 1 for the scalar and 3 × (i + 1) otherwise, e.g.
    // 15 for storage 4.
    storageBytes.push_back(static_cast<std::uint64_t>(forge::elementBytes(t.type)) *
                           (i == 0   ? 300001
                            : i == 3 ? 1
                                     : 3 * (i + 1)));
  }
  NemoTensor view;  // a transposed view of storage 5: no entry of its own
  view.key = "t5.T";
  view.shape = {6, 3};
  // Storage 5 is 3 × 6 = 18 elements; shape {6, 3} with strides {1, 6} reads those same 18
  // elements column by column.
  view.strides = {1, 6};
  view.storage = "5";
  checkpoint.tensors.push_back(view);
  checkpoint.metadata = {{"", 1}};
  forge::NemoWriteOptions options;
  options.weightsFolder = "archive";
  // The extra entry is expected right after data.pkl, as "archive/byteorder".
  options.extraEntries = {{"byteorder", "little"}};
  const auto result = NemoWriter::write(temp / "m.nemo", checkpoint, options);

  const std::string archive = testsupport::readFile(temp / "m.nemo");
  const std::string_view zip = nemotest::tarMember(archive, "./model_weights.ckpt");
  const auto d = nemotest::zipDirectory(zip);

  // Expected order: data.pkl, then the extra entries, then storages with keys sorted as strings,
  // then version last.
  std::vector<std::string> names = {"archive/data.pkl", "archive/byteorder"};
  for (int storage : {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9})
    names.push_back("archive/data/" + std::to_string(storage));
  names.push_back("archive/version");
  ASSERT_EQ(d.entries.size(), names.size());
  // `next` is where the next local header must start: each entry's data plus its 16-byte
  // descriptor, with no gap between entries.
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const auto& e = d.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.localName, e.name);
    EXPECT_EQ(e.localOffset, next);
    EXPECT_EQ(e.method, 0);
    // In the zip format, bit 3 puts sizes and CRC in a trailing data descriptor and bit 11 marks
    // UTF-8 names; 0x0808 sets both.
    EXPECT_EQ(e.flags, 0x0808);
    EXPECT_EQ(e.localFlags, 0x0808);
    // Sizes and CRC come after the data; the local header leaves them zero.
    EXPECT_EQ(e.localCrc, 0u);
    EXPECT_EQ(e.localSizes, 0u);
    // The local extra field is one padding record: the id "FB", a 2-byte length covering the rest
    // of the field, then only 'Z' bytes. Its length is what moves each entry's data onto a 64-byte
    // boundary.
    EXPECT_EQ(e.localExtra.substr(0, 2), "FB");
    EXPECT_EQ(nemotest::little(e.localExtra, 2, 2), e.localExtra.size() - 4);
    EXPECT_EQ(e.localExtra.find_first_not_of('Z', 4), std::string_view::npos);
    EXPECT_EQ(e.dataOffset % 64, 0u);
    // Both alignment checks can pass only if weightsOffset is itself a multiple of 64.
    EXPECT_EQ((result.weightsOffset + e.dataOffset) % 64, 0u);  // in the .nemo itself too
    // Method 0 stores the data uncompressed, so the two sizes must agree.
    EXPECT_EQ(e.compressedSize, e.size);
    EXPECT_EQ(e.crc, nemotest::crcOf(e.data));
    // The descriptor is the signature, the CRC, then the compressed and uncompressed sizes at 4
    // bytes each: 16 bytes in all, which is why `next` adds 16.
    EXPECT_EQ(e.descriptor, le(0x08074B50, 4) + le(e.crc, 4) + le(e.size, 4) + le(e.size, 4));
    next = e.dataOffset + e.size + 16;
  }
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE("storage " + std::to_string(i));
    // The entry is looked up by name because entries are in string order; storage 10, for
    // instance, is the fifth entry.
    const auto& e = *std::find_if(d.entries.begin(), d.entries.end(), [&](const auto& entry) {
      return entry.name == "archive/data/" + std::to_string(i);
    });
    EXPECT_EQ(e.data, patternBytes(i, storageBytes[i]));
  }
  // The pickle entry is compared with statePickle's own output; its exact bytes are checked in the
  // pickle test.
  EXPECT_EQ(d.entries[0].data, NemoWriter::statePickle(checkpoint.tensors, checkpoint.metadata));
  EXPECT_EQ(d.entries[1].data, "little");
  EXPECT_EQ(d.entries.back().data, "3\n");

  EXPECT_EQ(d.centralOffset, next);
  // The central directory must run straight into the zip64 end record.
  EXPECT_EQ(d.centralOffset + d.centralSize, d.zip64EndOffset);
  // A 56-byte zip64 end record, a 20-byte locator and a 22-byte classic end record with no comment
  // must end the zip exactly.
  EXPECT_EQ(d.zip64EndOffset + 56 + 20 + 22, zip.size());
  EXPECT_EQ(d.locatorTarget, d.zip64EndOffset);
  // The classic and zip64 end records must agree with each other and with what the walk of the
  // directory found.
  for (auto count : {d.endCount, d.zip64Count}) EXPECT_EQ(count, names.size());
  for (auto offset : {d.endCentralOffset, d.zip64CentralOffset}) EXPECT_EQ(offset, d.centralOffset);
  for (auto size : {d.endCentralSize, d.zip64CentralSize}) EXPECT_EQ(size, d.centralSize);
}

// Five tensors cover an own storage, a view, an offset storage, a scalar and four dimensions.
// statePickle's output must match the expected bytes exactly.
TEST(NemoWriter, TheStatePickleIsWhatPyTorchWrites) {
  std::vector<NemoTensor> tensors(5);
  tensors[0].key = "w";  // own storage "0", 6 elements
  tensors[0].shape = {2, 3};
  tensors[1].key = "t";  // a transposed view of storage "0"
  tensors[1].shape = {3, 2};
  tensors[1].strides = {1, 3};
  tensors[1].storage = "0";
  // Offset 1 plus 4 elements makes a storage of 5 elements, the count written into its persistent
  // id.
  tensors[2].key = "h";  // storage "1" from element 1: 5 elements
  tensors[2].type = ElementType::float16;
  tensors[2].shape = {4};
  tensors[2].storageOffset = 1;
  tensors[3].key = "n";  // a scalar
  tensors[3].type = ElementType::int64;
  tensors[4].key = "c";  // four dimensions: a tuple with a mark
  tensors[4].shape = {1, 2, 1, 1};
  // Each module version becomes an inner dict under "_metadata", keyed by module name, with the
  // empty string for the root.
  const std::vector<forge::NemoModuleVersion> metadata = {{"", 1}, {"lin", 2}};

  // Checked against Python's pickletools and a restricted Unpickler. The memo (q n) counts
  // up from 0; "storage", the storage types, "cpu", the storage keys and "version" are
  // memoized once and then fetched (h n); tuples of up to 3 items end in \x85 to \x87.
  const std::string rebuild = bytes("h\x03((h\x04");  // _rebuild_tensor_v2((("storage"
  const std::string hooks = bytes("\x89h\x00)R");     // False, OrderedDict()
  const std::string expected =
      bytes(
          "\x80\x02"
          "ccollections\nOrderedDict\nq\x00)Rq\x01(") +
      // "w": the persistent id ("storage", FloatStorage, "0", "cpu", 6), offset 0,
      // size (2, 3), stride (3, 1).
      bytes(
          "X\x01\x00\x00\x00"
          "wq\x02"
          "ctorch._utils\n_rebuild_tensor_v2\nq\x03((") +
      bytes(
          "X\x07\x00\x00\x00"
          "storageq\x04"
          "ctorch\nFloatStorage\nq\x05") +
      bytes(
          "X\x01\x00\x00\x00"
          "0q\x06"
          "X\x03\x00\x00\x00"
          "cpuq\x07"
          "K\x06tq\x08Q") +
      bytes("K\x00K\x02K\x03\x86q\x09K\x03K\x01\x86q\x0A") + hooks + bytes("q\x0Btq\x0CRq\x0D") +
      // "t": the same storage, its key fetched; size (3, 2), stride (1, 3).
      bytes(
          "X\x01\x00\x00\x00"
          "tq\x0E") +
      rebuild + bytes("h\x05h\x06h\x07K\x06tq\x0FQ") +
      bytes("K\x00K\x03K\x02\x86q\x10K\x01K\x03\x86q\x11") + hooks + bytes("q\x12tq\x13Rq\x14") +
      // "h": HalfStorage "1" of 5, offset 1.
      bytes(
          "X\x01\x00\x00\x00"
          "hq\x15") +
      rebuild + bytes("ctorch\nHalfStorage\nq\x16") +
      bytes(
          "X\x01\x00\x00\x00"
          "1q\x17h\x07K\x05tq\x18Q") +
      bytes("K\x01K\x04\x85q\x19K\x01\x85q\x1A") + hooks + bytes("q\x1Btq\x1CRq\x1D") +
      // "n": LongStorage "2" of 1; size and stride the empty tuple, never memoized.
      bytes(
          "X\x01\x00\x00\x00"
          "nq\x1E") +
      rebuild + bytes("ctorch\nLongStorage\nq\x1F") +
      bytes(
          "X\x01\x00\x00\x00"
          "2q\x20h\x07K\x01tq\x21Q") +
      bytes("K\x00))") + hooks + bytes("q\x22tq\x23Rq\x24") +
      // "c": size (1, 2, 1, 1) and stride (2, 1, 1, 1) as MARK … TUPLE; then SETITEMS.
      bytes(
          "X\x01\x00\x00\x00"
          "cq\x25") +
      rebuild + bytes("h\x05") +
      bytes(
          "X\x01\x00\x00\x00"
          "3q\x26h\x07K\x02tq\x27Q") +
      bytes("K\x00(K\x01K\x02K\x01K\x01tq\x28(K\x02K\x01K\x01K\x01tq\x29") + hooks +
      bytes("q\x2Atq\x2BRq\x2Cu") +
      // The state {"_metadata": OrderedDict("" → {"version": 1}, "lin" → {"version": 2})}.
      bytes(
          "}q\x2DX\x09\x00\x00\x00"
          "_metadataq\x2Eh\x00)Rq\x2F(") +
      bytes(
          "X\x00\x00\x00\x00q\x30}q\x31X\x07\x00\x00\x00"
          "versionq\x32K\x01s") +
      bytes(
          "X\x03\x00\x00\x00"
          "linq\x33}q\x34h\x32K\x02s") +
      // SETITEMS, then SETITEM of the state, BUILD, STOP.
      bytes("usb.");
  EXPECT_EQ(NemoWriter::statePickle(tensors, metadata), expected);
}

// Each rejected description must give an error with the expected domain and a message fragment,
// and leave no file at the path.
TEST(NemoWriter, DescriptionsItCannotWriteAreRefusedBeforeAFileIsMade) {
  struct Case {
    const char* name;
    forge::NemoCheckpoint checkpoint;
    const char* folder;
    std::string domain;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Case c{"a numbered storage clashes with a named one", smallCheckpoint(), "", "Forge",
           "clashes"};
    // Tensor 0 gets the explicit storage name "1"; its copy, with the name cleared, is expected to
    // clash with it.
    c.checkpoint.tensors[0].storage = "1";
    c.checkpoint.tensors.push_back(c.checkpoint.tensors[0]);
    c.checkpoint.tensors.back().storage.clear();
    cases.push_back(c);
  }
  {
    Case c{"4 GiB of weights", smallCheckpoint(), "", "Forge", "4 GiB"};
    // 1 << 30 is 1,073,741,824 elements, which this case expects to reach the 4 GiB bound.
    c.checkpoint.tensors[0].storageElements = std::int64_t{1} << 30;
    cases.push_back(c);
  }
  {
    Case c{"a member name too long", smallCheckpoint(), "", "Forge", "does not fit"};
    // With the "./" prefix the name becomes 101 characters, one more than the 100-byte ustar name
    // field.
    c.checkpoint.artifacts.push_back({std::string(99, 'a'), "x"});
    cases.push_back(c);
  }
  // The folder does not exist, so the failure comes from opening the file, in the File domain,
  // rather than from a Forge check.
  cases.push_back({"a missing folder", smallCheckpoint(), "missing/", "File", "checkpoint"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    const auto path = temp / (std::string(c.folder) + "m.nemo");
    try {
      NemoWriter::write(path, c.checkpoint);
      ADD_FAILURE() << "written";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
          << error.localizedDescription();
    }
    // Even a write that fails when opening the file must leave nothing behind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
