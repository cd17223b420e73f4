#pragma once
// The system's own log (syslog and the journal on Linux): receives each application
// message unchanged, never re-read as a format. Failures are ignored.
// Thread safety: write may be called from any thread.

#include <string_view>

namespace platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(std::string_view message) = 0;
};

}  // namespace platform
