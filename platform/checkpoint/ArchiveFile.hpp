#pragma once
// An open regular file that the checkpoint readers read with pread, never through a
// mapping of the whole file. A NemoArchive and the StateDicts read from it share one, so
// that none of them can outlive the file it reads. A temporary file (the inflated copy of
// a gzip archive) is made in a folder the caller names and removed when its last owner
// goes.
// Thread safety: once written, reads may run from any thread (pread keeps no position).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::checkpoint {

class ArchiveFile {
 public:
  // Opens an existing file for reading. Throws platform::Error (domain "File") when it
  // cannot be opened, and CheckpointError when it is not a regular file.
  static std::shared_ptr<ArchiveFile> open(const std::filesystem::path& path);
  // Makes a new, empty file in `folder`, removed with the object. Throws platform::Error
  // (domain "File") when it cannot be made.
  static std::shared_ptr<ArchiveFile> createTemporary(const std::filesystem::path& folder);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  int descriptor() const noexcept { return descriptor_; }
  std::uint64_t size() const noexcept { return size_; }

  // Reads exactly `length` bytes at `offset` into `into`. Throws platform::Error when the
  // file cannot be read, and CheckpointError when it ends before them (cut short since it
  // was opened).
  void read(std::uint64_t offset, void* into, std::size_t length) const;
  std::string read(std::uint64_t offset, std::size_t length) const;

  // Appends to a temporary file being written. Throws platform::Error when it cannot.
  void append(const void* data, std::size_t length);

 private:
  ArchiveFile(int descriptor, std::filesystem::path path, std::uint64_t size, bool temporary)
      : descriptor_(descriptor), path_(std::move(path)), size_(size), temporary_(temporary) {}
  int descriptor_;
  std::filesystem::path path_;
  std::uint64_t size_;
  bool temporary_;
};

}  // namespace platform::checkpoint
