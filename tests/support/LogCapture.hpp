#pragma once
// Captures the engine's log lines for the lifetime of a test. While a LogCapture lives,
// the log writer writes into an in-memory file instead of standard error; lines() waits
// for every queued line and reads back what was written, parsed into level label,
// category and message:
//
//   testsupport::LogCapture capture;
//   ... code under test ...
//   EXPECT_THAT(capture.lines(), Contains(LogLine{"WARN", "AsrModels", "First load failed: x"}));
//
// One capture at a time; use it from the test's thread.

#include "engine/Shared/AppLogger.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct LogLine {
  std::string level;     // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT"
  std::string category;  // without the "Korvane." prefix
  std::string message;   // continuation lines of a multi-line message joined with '\n'

  friend bool operator==(const LogLine&, const LogLine&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "[" << line.level << "] [" << line.category << "] " << line.message;
  }
};

class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("korvane-log-capture", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    auto& console = korvane::LogConsole::shared();
    console.drain();
    previous_ = console.outputs();
    console.setOutputs({fd_, previous_.output});
    previousMinimum_ = console.setMinimumLevel(korvane::AppLogger::Level::debug);
  }

  ~LogCapture() {
    auto& console = korvane::LogConsole::shared();
    console.drain();
    console.setOutputs(previous_);
    console.setMinimumLevel(previousMinimum_);
    ::close(fd_);
  }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, byte for byte.
  std::string text() const {
    korvane::LogConsole::shared().drain();
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  std::vector<LogLine> lines() const {
    std::vector<LogLine> parsed;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string row = all.substr(start, end - start);
      start = end + 1;
      LogLine line;
      if (parse(row, line)) {
        parsed.push_back(std::move(line));
      } else if (parsed.empty()) {
        parsed.push_back(LogLine{"", "", row});
      } else {
        parsed.back().message += "\n" + row;
      }
    }
    return parsed;
  }

  // The messages of one category, in order.
  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.category == category) out.push_back(line.message);
    }
    return out;
  }

  bool contains(const LogLine& wanted) const {
    for (const auto& line : lines()) {
      if (line == wanted) return true;
    }
    return false;
  }

  // Forgets what was captured so far.
  void clear() {
    korvane::LogConsole::shared().drain();
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  // "[HH:mm:ss.SSS] [LEVEL] [Korvane.category] message"
  static bool parse(const std::string& row, LogLine& line) {
    static const std::string kCategoryOpen = "] [Korvane.";
    if (row.size() < 17 || row[0] != '[' || row.compare(13, 3, "] [") != 0) return false;
    const std::size_t levelEnd = row.find(kCategoryOpen, 16);
    if (levelEnd == std::string::npos) return false;
    const std::size_t categoryStart = levelEnd + kCategoryOpen.size();
    const std::size_t categoryEnd = row.find("] ", categoryStart);
    if (categoryEnd == std::string::npos) return false;
    line.level = row.substr(16, levelEnd - 16);
    line.category = row.substr(categoryStart, categoryEnd - categoryStart);
    line.message = row.substr(categoryEnd + 2);
    return true;
  }

  int fd_;
  korvane::LogConsole::Outputs previous_;
  korvane::AppLogger::Level previousMinimum_ = korvane::AppLogger::Level::debug;
};

}  // namespace testsupport
