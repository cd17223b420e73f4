#pragma once
// The updater of a desktop without an update feed: start and every check for updates
// only write a line to the system log. Owns nothing but a reference to the log.
// Thread safety: main thread only.

#include "platform/desktop/SystemLog.hpp"
#include "platform/desktop/Updater.hpp"

namespace platform {

class StandInUpdater final : public Updater {
 public:
  // log: not owned; must outlive this.
  explicit StandInUpdater(SystemLog& log) : log_(log) {}
  void start() override;
  void checkForUpdates() override;
  bool isStarted() const { return started_; }

 private:
  SystemLog& log_;
  bool started_ = false;
};

}  // namespace platform
