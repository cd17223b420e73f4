#pragma once
// Sha256: the SHA-256 digest (FIPS 180-4) of a stream of bytes given in pieces of any size,
// as the model hub lists it for the large files it keeps, and sha256Hex, the digest of a
// whole file read in large pieces. Written here rather than taken from a crypto library,
// which the build does not otherwise need. Blocks are compressed with the processor's SHA
// instructions where it has them (x86-64 with the SHA extensions, about ten times the speed),
// else in portable code; the choice is made once per process.
// Thread safety: a Sha256 has a single owner at a time; sha256Hex may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace platform {

class Sha256 {
 public:
  Sha256();

  // Adds size bytes at data to the message.
  void update(const void* data, std::size_t size);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. The object
  // is left as it was, so more bytes may follow.
  std::string hexDigest() const;

  // Whether this processor has the SHA instructions the faster compression uses.
  static bool hasShaInstructions();
  // Tests compress with the portable code even where the SHA instructions are present, to
  // check both; false restores the choice by processor. Affects every Sha256 of the process.
  static void usePortableForTesting(bool portable);

 private:
  void compress(const std::uint8_t* blocks, std::size_t count);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};  // the start of a block not yet compressed
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes given in all
};

// The digest of the file at path, as Sha256::hexDigest gives it. Throws a file error
// (domain "File", naming the path) when it cannot be opened or read, and an Error of code
// Error::kStopped (domain "File") once a stop is requested on stopToken, which is checked
// before each piece of a few MiB. progress, when given, is called on the calling thread after
// each piece with the bytes hashed so far and the file's size when it was opened.
using Sha256Progress = std::function<void(std::uint64_t hashed, std::uint64_t total)>;
std::string sha256Hex(const std::filesystem::path& path, std::stop_token stopToken = {},
                      const Sha256Progress& progress = {});

}  // namespace platform
