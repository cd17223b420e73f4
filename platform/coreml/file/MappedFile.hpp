#pragma once
// A file mapped read-only into memory for as long as the object lives. The mapping is
// page-aligned, so 64-byte-aligned offsets into it are 64-byte-aligned addresses.
// The file must not be truncated while it is mapped (model files are replaced by rename,
// never rewritten in place): a read of the mapping past its new end faults, where read()
// fails with an error. The load that MLModel::load makes over it maps the stretches it
// no longer reads anew as inaccessible memory (releaseFilePages, load/FilePages.hpp), so the
// address range stays reserved until the object unmaps it whole.
// The file stays open beside its mapping, so that a load can read stretches of it without
// mapping their pages (read()).
// Thread safety: immutable after open(); the bytes may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

class MappedFile {
 public:
  // Throws platform::Error (domain "com.apple.CoreML") when the file cannot be opened,
  // is not a regular file, or cannot be mapped.
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Reads the `length` bytes at `offset` of the file into `into`, through the file rather
  // than the mapping: none of their pages comes into the process. Throws platform::Error
  // when they cannot be read, or when the file now ends before them (cut short since it
  // was mapped, where the mapping would fault).
  void read(std::uint64_t offset, void* into, std::size_t length) const;

 private:
  MappedFile(int descriptor, const std::uint8_t* data, std::size_t size)
      : descriptor_(descriptor), data_(data), size_(size) {}
  int descriptor_;
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace platform
