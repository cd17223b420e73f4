#pragma once
// A system log for tests that keeps every message it receives, in order.
// Thread safety: every operation may be called from any thread.

#include "platform/desktop/SystemLog.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace platform {

class RecordingSystemLog final : public SystemLog {
 public:
  void write(std::string_view message) override;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace platform
