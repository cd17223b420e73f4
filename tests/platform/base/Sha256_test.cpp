/*
 * Tests the SHA-256 digest against known vectors and lengths at the padding edges, checks that
 * feeding a message in pieces of any size gives the digest of the whole, and checks the file
 * digest's progress reports, errors and stop requests. Sha256Test runs each case under both
 * compressions, switching with usePortableForTesting in SetUp and restoring the default in
 * TearDown. A last test, outside the fixture, compares the two compressions directly over a
 * thousand lengths.
 */
#include "platform/base/Sha256.hpp"

#include "platform/base/Error.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::Sha256;
using platform::sha256Hex;

// One update over the whole string; the other tests use it as the reference digest.
std::string digestOf(const std::string& message) {
  Sha256 digest;
  digest.update(message.data(), message.size());
  return digest.hexDigest();
}

// The examples of FIPS 180-4 and the NIST test vectors, and lengths at the edges of the
// padding (55 bytes fit one block with the length, 56 need a second; 64 is a whole block).
struct Vector {
  const char* name;
  std::string message;
  const char* hex;
};

// kVectors[0], the empty message, is also the expected digest of an empty file below.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrs"
     "mnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"55 bytes", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 bytes", std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"64 bytes", std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

// Every case runs on both compressions: the portable one and, where the processor has them,
// the SHA instructions.
enum class Compression { portable, shaInstructions };

// gtest finds this PrintTo by argument-dependent lookup and prints the parameter as a word in
// failure messages.
void PrintTo(Compression compression, std::ostream* out) {
  *out << (compression == Compression::portable ? "portable" : "SHA instructions");
}

class Sha256Test : public testing::TestWithParam<Compression> {
 protected:
  void SetUp() override {
    if (GetParam() == Compression::shaInstructions && !Sha256::hasShaInstructions())
      GTEST_SKIP() << "this processor has no SHA instructions";
    // The switch is global state, so TearDown sets it back to false and tests that run later get
    // the default choice.
    Sha256::usePortableForTesting(GetParam() == Compression::portable);
  }
  void TearDown() override { Sha256::usePortableForTesting(false); }
};

INSTANTIATE_TEST_SUITE_P(Compressions, Sha256Test,
                         testing::Values(Compression::portable, Compression::shaInstructions),
                         [](const testing::TestParamInfo<Compression>& info) {
                           return info.param == Compression::portable ? "Portable"
                                                                      : "ShaInstructions";
                         });

TEST_P(Sha256Test, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(digestOf(v.message), v.hex);
  }
}

// Pieces that start and end inside blocks, and empty ones, give the digest of the whole;
// a digest taken midway changes nothing.
TEST_P(Sha256Test, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  std::string message(1000, '\0');
  // i*37+11 truncated to a char gives varied bytes: i=0 gives 11, i=1 gives 48.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 37 + 11);
  const std::string whole = digestOf(message);
  // 1, 3 and 127 cross block edges at shifting places, 63, 64 and 65 sit on one block edge, and
  // 999 leaves a one-byte tail.
  for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 999u}) {
    SCOPED_TRACE(piece);
    Sha256 digest;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      // The last piece is cut to what remains: with pieces of 3 the one at 999 is a single byte.
      digest.update(message.data() + at, std::min(piece, message.size() - at));
      digest.update(nullptr, 0);
      // After the first piece the digest must equal that prefix's digest; the final check then
      // fails if taking it padded or changed the running state.
      if (at == 0) {
        EXPECT_EQ(digest.hexDigest(), digestOf(message.substr(0, piece)));
      }
    }
    EXPECT_EQ(digest.hexDigest(), whole);
  }
}

TEST_P(Sha256Test, FileDigestItsProgressAndItsErrors) {
  const testsupport::TempDir temp;
  // Larger than one read piece, so the file is read in several.
  std::string contents(9'000'001, '\0');
  // i ^ (i >> 9) varies within and across pieces, so a piece hashed twice or out of order changes
  // the digest.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i ^ (i >> 9));
  testsupport::writeFile(temp / "f.bin", contents);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const auto record = [&](std::uint64_t hashed, std::uint64_t total) {
    reports.emplace_back(hashed, total);
  };
  // {} is an empty stop token, which never reports a stop.
  EXPECT_EQ(sha256Hex(temp / "f.bin", {}, record), digestOf(contents));
  // After each piece of 4 MiB, and the last.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {4u << 20, 9'000'001}, {8u << 20, 9'000'001}, {9'000'001, 9'000'001}}));
  testsupport::writeFile(temp / "empty", "");
  reports.clear();
  EXPECT_EQ(sha256Hex(temp / "empty", {}, record), kVectors[0].hex);
  // An empty file gives no report at all, not one of (0, 0).
  EXPECT_TRUE(reports.empty());

  // A missing file and a directory both fail as File errors that name the path and are not stops.
  for (const auto& path : {temp / "missing", temp.path()}) {
    SCOPED_TRACE(path.string());
    try {
      sha256Hex(path);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), "File");
      EXPECT_NE(e.localizedDescription().find(path.string()), std::string::npos);
      EXPECT_FALSE(e.isStop());
    }
  }

  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the call makes even an existing file fail with an error whose isStop
  // is true.
  try {
    sha256Hex(temp / "f.bin", stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.isStop()) << e.localizedDescription();
  }
}

// The two compressions agree on every length up to several blocks, from an odd address.
TEST(Sha256, BothCompressionsGiveOneDigest) {
  if (!Sha256::hasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
  std::string message(1001, '\0');
  for (std::size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t length = 0; length < 1000; ++length) {
    SCOPED_TRACE(length);
    std::string digests[2];
    for (const bool portable : {true, false}) {
      // The order true then false leaves the switch at false, the default, once the loop ends.
      Sha256::usePortableForTesting(portable);
      Sha256 digest;
      // Starting at data()+1 gives an address off any alignment; lengths up to 999 cover zero, a
      // partial block and up to 15 whole blocks with a tail.
      digest.update(message.data() + 1, length);
      // digests[1] holds the portable digest and digests[0] the one from the SHA instructions.
      digests[portable] = digest.hexDigest();
    }
    EXPECT_EQ(digests[0], digests[1]);
  }
}

}  // namespace
