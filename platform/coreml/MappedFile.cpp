/*
 * Maps a whole regular file read-only and unmaps it when the last shared reference goes; each
 * failure throws an Error naming the path and the system's reason.
 */
#include "platform/coreml/MappedFile.hpp"

#include "platform/base/Error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw Error("com.apple.CoreML", 0, "Cannot read " + path.string() + ": " + why);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved first because close may overwrite it.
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
  // An empty file is left unmapped, with a null pointer and size 0, since mmap refuses a zero
  // length.
  if (size > 0) {
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      fail(path, std::strerror(error));
    }
    data = static_cast<const std::uint8_t*>(mapping);
  }
  ::close(fd);
  // The mapping stays valid after the descriptor is closed, so none is held open.
  return std::shared_ptr<const MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace platform
