#include "platform/net/TemporaryFile.hpp"

#include "platform/base/Error.hpp"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

constexpr const char* kPrefix = ".download-";

// The process's umask, read without changing it (umask(2) can only set it, which would race
// with other threads creating files). 022 when the kernel does not say.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

}  // namespace

TemporaryFile TemporaryFile::create(const std::filesystem::path& folder) {
  std::string name = (folder / (std::string(kPrefix) + "XXXXXX")).string();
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

mode_t TemporaryFile::ordinaryFileMode() {
  return 0666 & ~currentUmask();
}

void TemporaryFile::moveTo(const std::filesystem::path& destination) {
  moveTo(destination, ordinaryFileMode());
}

void TemporaryFile::moveTo(const std::filesystem::path& destination, mode_t mode) {
  close();
  // The file was made 0600 so that nobody reads it half-written; in place it is ordinary.
  if (::chmod(path_.c_str(), mode) != 0) {
    throw fileError("Could not set the mode of", path_,
                    std::error_code(errno, std::generic_category()));
  }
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

bool TemporaryFile::isTemporaryFileName(const std::string& name) {
  const std::string prefix = kPrefix;
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::size_t TemporaryFile::removeLeftovers(const std::filesystem::path& folder) noexcept {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  try {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!isTemporaryFileName(it->path().filename().string())) continue;
      if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
      if (fs::remove(it->path(), error)) ++removed;
    }
  } catch (...) {
    // Out of memory while walking: what is left stays for the next time.
  }
  return removed;
}

}  // namespace platform
