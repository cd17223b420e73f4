#include "app/Extensions/Logger.hpp"

#include "platform/base/Environment.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/SystemLog.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

namespace dictello {
namespace {

struct LogState {
  std::mutex mutex;                           // the file step of every call
  platform::SystemLog* systemLog = nullptr;   // guarded by mutex
  const platform::Clock* clock = nullptr;     // guarded by mutex
  std::optional<std::filesystem::path> file;  // guarded by mutex; set at first use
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

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the file's whole content through a temporary file beside it (owner-only) and
// a rename; failures are ignored.
void writeAtomically(const std::filesystem::path& file, const std::string& content) {
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return;
  bool ok = writeAll(fd, content);
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

// Appends to the file when it exists; false when it cannot be opened or written.
bool append(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, line);
  ::close(fd);
  return ok;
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
  std::string line = "[" + iso8601(now) + "] " + message + "\n";
  if (systemLog) systemLog->write(message);

  auto file = logFile();
  std::lock_guard lock(s.mutex);
  if (!append(file, line)) writeAtomically(file, line);
}

}  // namespace dictello
