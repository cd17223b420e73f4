#pragma once
// The entry list of a zip held in a run of bytes of an archive file, as PyTorch's torch.save
// writes its checkpoints: entries found from the central directory (zip64 records
// honoured), each entry's data position taken from its local header, whose extra field
// PyTorch pads so the data starts on a 64-byte boundary, and its size from the central
// directory (the local headers may carry the data-descriptor flag and zero sizes). Only
// stored entries (method 0) can be read in place. Every offset and size is checked against
// the zip's run of bytes.
// Thread safety: immutable after read(); const operations may run from any thread.

#include "platform/checkpoint/NemoArchive.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::checkpoint {

class ArchiveFile;

class ZipDirectory {
 public:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeader = 0;  // from the zip's start
  };

  static constexpr std::size_t kMaxEntries = 1u << 20;
  static constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;

  // Reads the central directory of the zip at `zip` in `file`; `what` names the zip in
  // messages (the member's name). Throws CheckpointError when there is no end record, or
  // the directory is malformed or runs outside the zip.
  static ZipDirectory read(const ArchiveFile& file, NemoArchive::Extent zip, std::string what);

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view name) const;
  // Where the entry's bytes lie in the file. Reads its local header; throws CheckpointError
  // when the entry is compressed or encrypted, or its local header is malformed, disagrees
  // with the central directory or puts the data outside the zip.
  NemoArchive::Extent data(const Entry& entry) const;

 private:
  ZipDirectory(const ArchiveFile& file, NemoArchive::Extent zip, std::string what)
      : file_(&file), zip_(zip), what_(std::move(what)) {}

  const ArchiveFile* file_;  // not owned; must outlive this
  NemoArchive::Extent zip_;
  std::string what_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace platform::checkpoint
