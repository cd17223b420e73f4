/*
 * Serialises the pieces as one-line JSON and writes them with POSIX calls. Interrupted writes are
 * retried, then the data is flushed to disk and the file closed, and the first failure becomes a
 * file error naming the path.
 */
#include "engine/ASR/VocabularyWriter.hpp"

#include "platform/base/Error.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvane {

std::string VocabularyWriter::encode(const std::vector<std::string>& pieces) {
  // Indent -1 gives the compact one-line form; the strict handler throws on invalid UTF-8 instead
  // of replacing it.
  return nlohmann::json(pieces).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

void VocabularyWriter::write(const std::filesystem::path& path,
                             const std::vector<std::string>& pieces) {
  const std::string text = encode(pieces);
  // O_TRUNC replaces any existing content; the 0666 mode is reduced by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    throw platform::fileError("Could not create the file", path,
                              std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  int failure = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried with the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 is reported as EIO, so the loop cannot spin without progress.
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!failure && ::fsync(fd) != 0) failure = errno;
  // The descriptor is closed on every path; a close error is reported only when nothing failed
  // before it.
  if (::close(fd) != 0 && !failure) failure = errno;
  if (failure)
    throw platform::fileError("Could not write the file", path,
                              std::error_code(failure, std::generic_category()));
}

}  // namespace korvane
