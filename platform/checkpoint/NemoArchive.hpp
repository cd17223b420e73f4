#pragma once
// A NeMo checkpoint archive (.nemo): a tar, plain as NeMo 1.7 and later write it, or
// gzip-compressed as earlier versions did (first bytes 1F 8B). The tar is read as Python's
// tarfile writes it: ustar headers, a pax extended header (type x) before a member whenever a
// field needs it, applying to that member only (its path and size are honoured, other
// records ignored), global pax headers (type g) skipped, and GNU long names (type L). Only
// regular files are members; their names are kept without the leading "./", and are
// names, never paths: nothing is ever made or opened from them.
// A gzip archive is first inflated into a temporary file in the caller's scratch folder;
// the copy is removed when the archive and every StateDict read from it are gone.
// Members are read with pread, so a 2.5 GB archive costs no more memory than what is read.
// Thread safety: immutable after open(); every const operation may run from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::checkpoint {

class ArchiveFile;

class NemoArchive {
 public:
  // A run of bytes in file().
  struct Extent {
    std::uint64_t offset = 0, size = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
  };

  // The most a gzip archive may inflate to by default: some twenty times a published model.
  static constexpr std::uint64_t kMaxInflatedBytes = 64ull << 30;
  // The most regular members, and tar headers of any kind, an archive may hold.
  static constexpr std::size_t kMaxMembers = 1u << 16;
  static constexpr std::size_t kMaxHeaders = 1u << 20;
  // The most bytes of a pax extended header or a GNU long name.
  static constexpr std::size_t kMaxHeaderData = 1u << 20;

  // Opens `path` and reads its member list. A gzip archive is inflated into a temporary
  // file inside `scratchFolder` first (which must exist), checking `stop` after every
  // megabyte or less of output. Throws CheckpointError when the archive is malformed (cut
  // short, a bad header checksum, a member name holding ".." or starting with "/", a
  // member twice, a damaged gzip stream), inflates past `maxInflatedBytes`, or when `stop`
  // was requested (isStop()); platform::Error (domain "File") when a file cannot be opened,
  // read or written.
  static NemoArchive open(const std::filesystem::path& path,
                          const std::filesystem::path& scratchFolder, std::stop_token stop = {},
                          std::uint64_t maxInflatedBytes = kMaxInflatedBytes);

  NemoArchive(NemoArchive&&) noexcept;
  NemoArchive& operator=(NemoArchive&&) noexcept;
  ~NemoArchive();
  NemoArchive(const NemoArchive&) = delete;
  NemoArchive& operator=(const NemoArchive&) = delete;

  // The regular members in archive order, e.g. "model_config.yaml", "model_weights.ckpt".
  std::vector<std::string> memberNames() const;
  bool has(std::string_view name) const;
  // Where the member's bytes lie in file(). Throws CheckpointError (missing) when absent.
  Extent extent(std::string_view name) const;
  // The whole member. Throws CheckpointError when absent or larger than `limit` bytes.
  std::string read(std::string_view name, std::uint64_t limit) const;

  // The plain tar read: the file opened, or the inflated copy of a gzip archive.
  const std::filesystem::path& file() const;
  // An open descriptor of file(), for pread or copy_file_range; owned by the archive.
  int descriptor() const;
  // The size of the inflated copy; 0 for a plain tar.
  std::uint64_t inflatedBytes() const { return inflatedBytes_; }

 private:
  friend class StateDict;
  NemoArchive() = default;

  std::shared_ptr<const ArchiveFile> file_;
  std::vector<std::pair<std::string, Extent>> members_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::uint64_t inflatedBytes_ = 0;
};

}  // namespace platform::checkpoint
