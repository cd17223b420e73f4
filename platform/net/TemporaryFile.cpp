#include "platform/net/TemporaryFile.hpp"

#include "platform/base/Error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace platform {

TemporaryFile TemporaryFile::create(const std::filesystem::path& folder) {
  std::string name = (folder / ".download-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throw fileError("Could not create a file in", folder,
                    std::error_code(errno, std::generic_category()));
  }
  TemporaryFile file;
  file.path_ = name;
  file.fd_ = fd;
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
}

void TemporaryFile::close() {
  if (fd_ < 0) return;
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0) {
    throw fileError("Could not write the file", path_,
                    std::error_code(errno, std::generic_category()));
  }
}

void TemporaryFile::moveTo(const std::filesystem::path& destination) {
  close();
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    throw fileError("Could not move the file to", destination,
                    std::error_code(errno, std::generic_category()));
  }
  path_.clear();
}

void TemporaryFile::remove() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace platform
