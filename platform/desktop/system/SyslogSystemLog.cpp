/*
 * Wraps syslog; LOG_PID tags each line with the process id.
 */
#include "platform/desktop/system/SyslogSystemLog.hpp"

#include <string>
#include <syslog.h>

namespace platform {

SyslogSystemLog::SyslogSystemLog() {
  openlog("Dictello", LOG_PID, LOG_USER);
}

SyslogSystemLog::~SyslogSystemLog() {
  closelog();
}

void SyslogSystemLog::write(std::string_view message) {
  // Copied so that the text ends in a NUL, as %s needs.
  const std::string text(message);
  syslog(LOG_NOTICE, "%s", text.c_str());
}

}  // namespace platform
