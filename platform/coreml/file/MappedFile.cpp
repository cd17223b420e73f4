/*
 * Opens a file read-only, maps its whole length privately and keeps the descriptor open beside the
 * mapping until destruction. The destructor unmaps and closes both. read() copies bytes through
 * the descriptor with pread instead of touching the mapping.
 */
#include "platform/coreml/file/MappedFile.hpp"

#include "platform/base/Error.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Every failure of open() ends here, so each message names the path and the cause.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw Error("com.apple.CoreML", 0, "Cannot read " + path.string() + ": " + why);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is copied before close(), which may overwrite it.
    const int error = errno;
    ::close(fd);
    fail(path, std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(path, "not a regular file");
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::uint8_t* data = nullptr;
  // An empty file is not mapped, since mmap rejects a zero length; data() then stays null and the
  // destructor skips munmap.
  if (size > 0) {
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      fail(path, std::strerror(error));
    }
    data = static_cast<const std::uint8_t*>(mapping);
  }
  // The descriptor is handed over still open, for read().
  return std::shared_ptr<const MappedFile>(new MappedFile(fd, data, size));
}

MappedFile::~MappedFile() {
  // munmap takes a non-const pointer, though the mapping was made with PROT_READ only.
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  ::close(descriptor_);
}

void MappedFile::read(std::uint64_t offset, void* into, std::size_t length) const {
  auto* to = static_cast<std::uint8_t*>(into);
  // pread may return fewer bytes than asked, so the loop advances offset and destination by each
  // return until length reaches zero. Only a call interrupted by a signal is retried.
  while (length > 0) {
    const ssize_t got = ::pread(descriptor_, to, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of zero means the file now ends at offset; for instance, 100 bytes asked at offset
    // 4000 of a file that is 4000 bytes long.
    if (got <= 0) {
      throw Error("com.apple.CoreML", 0,
                  "the file cannot be read at byte " + std::to_string(offset) + ": " +
                      (got < 0 ? std::generic_category().message(errno)
                               : std::string("it ends there, cut short since it was opened")));
    }
    to += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
}

}  // namespace platform
