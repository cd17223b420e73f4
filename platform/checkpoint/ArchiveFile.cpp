/*
 * Wraps one open file descriptor together with its path and size. open takes an existing regular
 * file and records its size at that moment; createTemporary makes an empty file that append grows
 * and the destructor removes. Reads use pread at explicit offsets and loop until every byte has
 * arrived, so callers share no file position; append writes at the recorded size and moves it
 * forward. System failures become platform::fileError values, while a non-regular file or one
 * shorter than its recorded size becomes a CheckpointError.
 */
#include "platform/checkpoint/ArchiveFile.hpp"

#include "platform/base/Error.hpp"
#include "platform/checkpoint/CheckpointError.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::checkpoint {
namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

}  // namespace

std::shared_ptr<ArchiveFile> ArchiveFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO given for a checkpoint cannot hang the open; a regular file
  // reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw platform::fileError("Could not open", path, lastError());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Taken before close, which may overwrite errno.
    const auto error = lastError();
    ::close(fd);
    throw platform::fileError("Could not read", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw CheckpointError(CheckpointError::Kind::unsupported,
                          "The checkpoint " + quote(path.string()) + " is not a regular file");
  }
  return std::shared_ptr<ArchiveFile>(
      new ArchiveFile(fd, path, static_cast<std::uint64_t>(info.st_size), false));
}

std::shared_ptr<ArchiveFile> ArchiveFile::createTemporary(const std::filesystem::path& folder) {
  std::string name = (folder / "inflated-XXXXXX.tar").string();
  // mkostemps replaces the six X's in place and keeps the last 4 characters (".tar"), so name then
  // holds the path actually created, which the destructor unlinks.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) throw platform::fileError("Could not create a file in", folder, lastError());
  return std::shared_ptr<ArchiveFile>(new ArchiveFile(fd, name, 0, true));
}

ArchiveFile::~ArchiveFile() {
  ::close(descriptor_);
  if (temporary_) ::unlink(path_.c_str());
}

void ArchiveFile::read(std::uint64_t offset, void* into, std::size_t length) const {
  auto* to = static_cast<char*>(into);
  while (length > 0) {
    // pread may return fewer bytes than asked; the loop advances the pointer and offset by what
    // came and asks for the rest.
    const ssize_t got = ::pread(descriptor_, to, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw platform::fileError("Could not read", path_, lastError());
    // Zero bytes means end of file: the file is now shorter than the size recorded when it was
    // opened.
    if (got == 0) {
      throw CheckpointError(CheckpointError::Kind::malformed,
                            "The file " + quote(path_.string()) + " ends at byte " +
                                std::to_string(offset) + ", cut short since it was opened");
    }
    to += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
}

std::string ArchiveFile::read(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  read(offset, bytes.data(), length);
  return bytes;
}

void ArchiveFile::append(const void* data, std::size_t length) {
  const auto* from = static_cast<const char*>(data);
  while (length > 0) {
    // Writes at size_, the end as this object counts it, not at the descriptor's own position.
    const ssize_t put = ::pwrite(descriptor_, from, length, static_cast<off_t>(size_));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw platform::fileError("Could not write", path_, lastError());
    from += put;
    size_ += static_cast<std::uint64_t>(put);
    length -= static_cast<std::size_t>(put);
  }
}

}  // namespace platform::checkpoint
