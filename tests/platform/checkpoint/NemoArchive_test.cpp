/*
 * Exercises NemoArchive against a reference fixture and against small tars built in the test. It
 * covers opening a plain tar in place, or a gzip tar inflated into a scratch folder. It checks the
 * member names left once pax, GNU long-name and ustar-prefix headers are applied, reading a member
 * under a byte limit, and locating a member's byte extent in the file. Each test opens an archive
 * first and only then queries it. The gzip tests also check that the inflated copy exists only
 * while the archive object does, and that a stop request, an oversized or absent member, and a
 * non-regular file each raise a CheckpointError of the expected kind.
 */
#include "platform/checkpoint/NemoArchive.hpp"

#include "platform/checkpoint/CheckpointError.hpp"
#include "tests/support/NemoWriter.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

using platform::checkpoint::CheckpointError;
using platform::checkpoint::NemoArchive;
namespace nemo = testsupport::nemo;

// PARAKEET_TINY is a preprocessor symbol naming the folder that holds the reference fixture, so
// the test reads it wherever the build puts it.
const std::filesystem::path kFixture =
    std::filesystem::path(PARAKEET_TINY) / "parakeet-tiny-ref.nemo";

// Lists the names directly in a folder, not recursing, in directory-iterator order; callers only
// count the names or compare against a single name, so the order never matters.
std::vector<std::string> folderContents(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(NemoArchive, ReadsTheFixturesMembersPastTheirPaxHeaders) {
  testsupport::TempDir scratch;
  // A plain tar is read in place: nothing is inflated, so inflatedBytes is zero and file() is the
  // fixture path itself.
  const auto archive = NemoArchive::open(kFixture, scratch.path());
  EXPECT_EQ(archive.memberNames(),
            (std::vector<std::string>{"55601dc75900031f961ce0a8028950a5_tokenizer.model",
                                      "5900031f961ce0a8028950a5942e243c_vocab.txt",
                                      "961ce0a8028950a5942e243ca2b6918f_tokenizer.vocab",
                                      "model_config.yaml", "model_weights.ckpt"}));
  EXPECT_EQ(archive.inflatedBytes(), 0u);
  EXPECT_EQ(archive.file(), kFixture);
  // The second argument is the read limit, here 1 MiB; the 2937-byte config fits well under it.
  const std::string config = archive.read("model_config.yaml", 1 << 20);
  EXPECT_EQ(config.size(), 2937u);
  EXPECT_EQ(config.substr(0, 18), "sample_rate: 16000");
  // The config names its artifacts by member name.
  EXPECT_NE(config.find("model_path: nemo:55601dc75900031f961ce0a8028950a5_tokenizer.model"),
            std::string::npos);
  // In place, on the 512-byte boundary the tar puts data on.
  const auto weights = archive.extent("model_weights.ckpt");
  EXPECT_EQ(weights.size, 1213761u);
  EXPECT_EQ(weights.offset % 512, 0u);
  // The extent's offset indexes the archive file itself, and the weights member is a zip, so its
  // first four bytes are the zip local-header signature.
  EXPECT_EQ(testsupport::readFile(kFixture).substr(weights.offset, 4), "PK\x03\x04");
  // Member names are stored without a leading "./", and pax header entries never become members.
  EXPECT_FALSE(archive.has("./model_weights.ckpt"));
  EXPECT_FALSE(archive.has("././@PaxHeader"));
}

TEST(NemoArchive, TakesTheNamesAndSizesTheHeadersGive) {
  // Each case pairs the tar members to write with the member names expected back, in order, and
  // the data read under each name. In the first case the ustar size field is 0 while the pax
  // record says 9, so the nine data bytes can only be read if the pax size wins.
  struct Case {
    const char* name;
    std::vector<nemo::TarMember> members;
    std::vector<std::string> names;
    std::vector<std::string> data;
  } cases[] = {
      {"a pax path and size over the ustar fields",
       {{.name = "./truncated-name",
         .data = "pax sized",
         .pax = nemo::paxRecord("mtime", "1.5") +
                nemo::paxRecord("path", "./" + std::string(120, 'p')) +
                nemo::paxRecord("size", "9"),
         .sizeField = 0}},
       {std::string(120, 'p')},
       {"pax sized"}},
      {"a pax header applies to the next member only",
       {{.name = "./a", .data = "1", .pax = nemo::paxRecord("path", "./renamed")},
        {.name = "./b", .data = "22"}},
       {"renamed", "b"},
       {"1", "22"}},
      {"a global pax header is skipped",
       {{.name = "././@GlobalHead", .data = nemo::paxRecord("path", "./global"), .type = 'g'},
        {.name = "./c", .data = "3"}},
       {"c"},
       {"3"}},
      {"a GNU long name",
       {{.name = "././@LongLink", .data = "./" + std::string(150, 'L') + '\0', .type = 'L'},
        {.name = "./short", .data = "long"}},
       {std::string(150, 'L')},
       {"long"}},
      {"a ustar prefix",
       {{.name = "file.bin", .data = "pre", .prefix = "./folder"}},
       {"folder/file.bin"},
       {"pre"}},
      {"folders and links are not members",
       {{.name = "./", .type = '5'},
        {.name = "./sub/", .type = '5'},
        {.name = "./link", .type = '2'},
        {.name = "./sub/x", .data = "x"}},
       {"sub/x"},
       {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.nemo", nemo::tar(c.members));
    const auto archive = NemoArchive::open(dir / "a.nemo", dir.path());
    EXPECT_EQ(archive.memberNames(), c.names);
    // Bounded by both lists so a case with fewer data strings than names cannot index past either.
    for (std::size_t i = 0; i < c.names.size() && i < c.data.size(); ++i) {
      EXPECT_EQ(archive.read(c.names[i], 1 << 10), c.data[i]);
    }
  }
}

TEST(NemoArchive, InflatesAGzipArchiveIntoTheScratchFolderForItsLifetime) {
  testsupport::TempDir dir;
  const std::string plain = testsupport::readFile(kFixture);
  testsupport::writeFile(dir / "gz.nemo", nemo::gzip(plain));
  const auto scratch = dir / "scratch";
  std::filesystem::create_directories(scratch);
  {
    const auto archive = NemoArchive::open(dir / "gz.nemo", scratch);
    const auto reference = NemoArchive::open(kFixture, scratch);
    // The inflated copy is byte-identical to the plain fixture, so its size, its extents and its
    // member list all match the in-place reference.
    EXPECT_EQ(archive.inflatedBytes(), plain.size());
    EXPECT_EQ(archive.file().parent_path(), scratch);
    EXPECT_EQ(testsupport::readFile(archive.file()), plain);
    EXPECT_EQ(archive.memberNames(), reference.memberNames());
    for (const auto& name : reference.memberNames()) {
      EXPECT_EQ(archive.extent(name), reference.extent(name)) << name;
    }
    // Only the gzip archive writes into scratch; the reference opened in place adds nothing, so
    // exactly one file is there.
    EXPECT_EQ(folderContents(scratch).size(), 1u);
  }
  // Once both archives leave scope, the inflated copy has been removed.
  EXPECT_TRUE(folderContents(scratch).empty());
}

TEST(NemoArchive, AStopEndsTheInflationAndLeavesNoFile) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "gz.nemo", nemo::gzip(testsupport::readFile(kFixture)));
  std::stop_source stop;
  // The stop is requested before open starts, so inflation sees it at once and throws a stop
  // error.
  stop.request_stop();
  try {
    NemoArchive::open(dir / "gz.nemo", dir.path(), stop.get_token());
    FAIL() << "the open was not stopped";
  } catch (const CheckpointError& e) {
    EXPECT_TRUE(e.isStop()) << e.what();
  }
  // No partial inflated file is left beside the input after the stop.
  EXPECT_EQ(folderContents(dir.path()), std::vector<std::string>{"gz.nemo"});
}

TEST(NemoArchive, RefusesAMemberLargerThanTheLimitAndOneThatIsAbsent) {
  testsupport::TempDir scratch;
  const auto archive = NemoArchive::open(kFixture, scratch.path());
  const auto expectError = [](const auto& call, CheckpointError::Kind kind, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const CheckpointError& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  // A limit of 2936 is one byte short of the 2937-byte config, so the read is refused as tooLarge
  // rather than truncated.
  expectError([&] { archive.read("model_config.yaml", 2936); }, CheckpointError::Kind::tooLarge,
              "holds 2937 bytes, more than the 2936 read");
  // The near-miss name "yml" is absent, and extent reports it as missing.
  expectError([&] { archive.extent("model_config.yml"); }, CheckpointError::Kind::missing,
              "has no member \u201cmodel_config.yml\u201d");
}

TEST(NemoArchive, RefusesAFileThatIsNotRegularWithoutWaitingOnIt) {
  testsupport::TempDir dir;
  // A FIFO with no writer blocks an open for reading, so the type check has to come before any
  // blocking open; otherwise this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.nemo").c_str(), 0600), 0);
  try {
    NemoArchive::open(dir / "fifo.nemo", dir.path());
    FAIL() << "a FIFO was opened";
  } catch (const CheckpointError& e) {
    EXPECT_EQ(e.kind(), CheckpointError::Kind::unsupported);
    EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
  }
}

}  // namespace
