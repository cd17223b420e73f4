#include "app/Extensions/Logger.hpp"

#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"
#include "platform/base/PrintableText.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/SystemLog.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

namespace dictello {
namespace {

struct LogState {
  std::mutex mutex;                           // the file step of every call
  platform::SystemLog* systemLog = nullptr;   // guarded by mutex
  const platform::Clock* clock = nullptr;     // guarded by mutex
  std::optional<std::filesystem::path> file;  // guarded by mutex; set at first use
  bool failureReported = false;               // guarded by mutex
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: logging may run during exit
  return *s;
}

std::filesystem::path homeFolder() {
  if (auto home = platform::environmentValue("HOME"); home && !home->empty()) return *home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// 0 when every byte was written, else the errno of the failure.
int writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Replaces the file's whole content through a temporary file beside it (owner-only) and
// a rename. 0, or the errno of the step that failed.
int writeAtomically(const std::filesystem::path& file, const std::string& content) {
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return errno;
  int failure = writeAll(fd, content);
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), file.c_str()) != 0) failure = errno;
  if (failure != 0) ::unlink(temp.c_str());
  return failure;
}

// Appends the line to the file, made again (owner-only) when it was removed. It is made in
// place, never by a rename: several starts joining one run may make it at the same moment,
// and a rename would drop the lines another had appended. A file that opens but takes no
// more (a full disk) is left as it is. 0, or the errno of the failure.
int writeLine(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int failure = writeAll(fd, line);
  if (::close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

}  // namespace

std::string Logger::iso8601(double wallTimeSeconds) {
  auto seconds = static_cast<std::time_t>(std::floor(wallTimeSeconds));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

void Logger::install(platform::SystemLog* systemLog, const platform::Clock* clock) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.systemLog = systemLog;
  s.clock = clock;
}

void Logger::joinCurrentRun() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.file = homeFolder() / ".dictello.log";
}

void Logger::startNewRunForTesting() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.file.reset();
  s.failureReported = false;
}

std::filesystem::path Logger::logFile() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.file) {
    s.file = homeFolder() / ".dictello.log";
    writeAtomically(*s.file, "");
  }
  return *s.file;
}

void Logger::logMessage(const std::string& message) {
  writeMessage(message, message);
}

void Logger::writeMessage(const std::string& message, const std::string& fileMessage) {
  auto& s = state();
  platform::SystemLog* systemLog;
  const platform::Clock* clock;
  {
    std::lock_guard lock(s.mutex);
    systemLog = s.systemLog;
    clock = s.clock;
  }
  double now =
      clock ? clock->wallTime()
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Escaped here whatever the caller did, so that a message is always one line of the file.
  std::string line = "[" + iso8601(now) + "] " + platform::printableOnOneLine(fileMessage) + "\n";
  if (systemLog) systemLog->write(message);

  auto file = logFile();
  std::lock_guard lock(s.mutex);
  const int failure = writeLine(file, line);
  if (failure == 0 || s.failureReported) return;
  // Said once, where someone looking for the missing lines will see it: the engine's log,
  // on standard error.
  s.failureReported = true;
  korvane::AppLogger("Dictello")
      .error("Cannot write the log file " + platform::printable(file.string()) + ": " +
             std::generic_category().message(failure) + "; its later failures go unsaid");
}

}  // namespace dictello
