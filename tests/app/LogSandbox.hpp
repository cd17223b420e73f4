#pragma once
// What a test of a service that logs needs: a temporary home folder for the log file, a
// virtual clock, and a system log that records, installed as the application log's for
// the sandbox's lifetime. Each sandbox is a run of its own: its first message empties the
// log file in its home.

#include "app/Extensions/Logger.hpp"
#include "platform/desktop/fake/RecordingSystemLog.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"
#include "tests/support/TempDir.hpp"

#include <map>
#include <string>

namespace dictello::testing {

class LogSandbox {
 public:
  explicit LogSandbox(std::map<std::string, std::string> moreEnvironment = {})
      : environment(withHome(home, std::move(moreEnvironment))) {
    Logger::install(&systemLog, &clock);
    Logger::startNewRunForTesting();
  }
  ~LogSandbox() { Logger::install(nullptr, nullptr); }
  LogSandbox(const LogSandbox&) = delete;
  LogSandbox& operator=(const LogSandbox&) = delete;

  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment;
  platform::VirtualClock clock;  // wall time 2025-01-02T03:04:05Z at uptime 0
  platform::RecordingSystemLog systemLog;

 private:
  static std::map<std::string, std::string> withHome(const testsupport::TempDir& home,
                                                     std::map<std::string, std::string> more) {
    more.emplace("HOME", home.path().string());
    more.emplace("XDG_DATA_HOME", (home.path() / "data").string());
    return more;
  }
};

}  // namespace dictello::testing
