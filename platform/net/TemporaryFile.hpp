#pragma once
// TemporaryFile: a file made under a unique hidden name in a given folder, removed when the
// object goes away unless it was renamed into place first. Downloads stream into one beside
// their destination, so a partial file never sits under the destination's name.
// Thread safety: a single owner at a time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace platform {

class TemporaryFile {
 public:
  // Creates "<folder>/.download-XXXXXX" (exclusively, mode 0600). Throws a file error.
  static TemporaryFile create(const std::filesystem::path& folder);

  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // Empty once moved into place or removed.
  const std::filesystem::path& path() const { return path_; }
  // The open descriptor for writing, or -1 once closed.
  int descriptor() const { return fd_; }
  // Closes the descriptor; throws a file error when the system reports a failed write.
  void close();
  // Gives the file the mode of an ordinary new file (0666 less the umask), renames it to
  // destination (replacing a file there) and gives up ownership. Throws a file error; the
  // file stays owned (and is removed later) on failure.
  void moveTo(const std::filesystem::path& destination);
  // The same with the mode given (ordinaryFileMode() read once for many files).
  void moveTo(const std::filesystem::path& destination, mode_t mode);
  // 0666 less the process's umask as it is now, read without changing it.
  static mode_t ordinaryFileMode();
  // Closes and deletes now; never throws.
  void remove() noexcept;

  // Whether name is one that create() gives (".download-" and six letters or digits).
  static bool isTemporaryFileName(const std::string& name);
  // Deletes the files of create()'s naming in folder and the folders below it (links are
  // not followed), as a process that ended mid-download leaves them. Nobody may be writing
  // one of them at the time. Returns how many were deleted; never throws.
  static std::size_t removeLeftovers(const std::filesystem::path& folder) noexcept;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform
