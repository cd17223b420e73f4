/*
 * Each call holds the mutex; lines returns a copy, so a reader gets a consistent list while other
 * threads keep writing.
 */
#include "platform/desktop/fake/RecordingSystemLog.hpp"

namespace platform {

void RecordingSystemLog::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(message);
}

std::vector<std::string> RecordingSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void RecordingSystemLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace platform
