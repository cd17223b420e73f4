#include "platform/base/Sha256.hpp"

#include "platform/base/Error.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Sha256;
using platform::sha256Hex;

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

TEST(Sha256, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(digestOf(v.message), v.hex);
  }
}

// Pieces that start and end inside blocks, and empty ones, give the digest of the whole;
// a digest taken midway changes nothing.
TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  std::string message(1000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 37 + 11);
  const std::string whole = digestOf(message);
  for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 999u}) {
    SCOPED_TRACE(piece);
    Sha256 digest;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      digest.update(message.data() + at, std::min(piece, message.size() - at));
      digest.update(nullptr, 0);
      if (at == 0) {
        EXPECT_EQ(digest.hexDigest(), digestOf(message.substr(0, piece)));
      }
    }
    EXPECT_EQ(digest.hexDigest(), whole);
  }
}

TEST(Sha256, FileDigestAndItsErrors) {
  const testsupport::TempDir temp;
  // Larger than one read piece, so the file is read in several.
  std::string contents(9'000'001, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i ^ (i >> 9));
  testsupport::writeFile(temp / "f.bin", contents);
  EXPECT_EQ(sha256Hex(temp / "f.bin"), digestOf(contents));
  testsupport::writeFile(temp / "empty", "");
  EXPECT_EQ(sha256Hex(temp / "empty"), kVectors[0].hex);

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
  try {
    sha256Hex(temp / "f.bin", stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.isStop()) << e.localizedDescription();
  }
}

}  // namespace
