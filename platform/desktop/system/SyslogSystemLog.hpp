#pragma once
// The system log of a Linux desktop: syslog, which the journal collects, under the
// identity "Dictello". Each message goes out as it is, never read as a format.
// Owns the process's syslog connection (opened at construction, closed at destruction).
// Thread safety: write may be called from any thread.

#include "platform/desktop/SystemLog.hpp"

namespace platform {

class SyslogSystemLog final : public SystemLog {
 public:
  SyslogSystemLog();
  ~SyslogSystemLog() override;
  SyslogSystemLog(const SyslogSystemLog&) = delete;
  SyslogSystemLog& operator=(const SyslogSystemLog&) = delete;
  void write(std::string_view message) override;
};

}  // namespace platform
