/*
 * Writes only log lines. start logs once per object; later calls return at the started_ check.
 */
#include "platform/desktop/system/StandInUpdater.hpp"

namespace platform {

void StandInUpdater::start() {
  if (started_) return;
  started_ = true;
  log_.write("[Updater] Started; this desktop has no update feed");
}

void StandInUpdater::checkForUpdates() {
  log_.write("[Updater] Check for Updates: no update feed on this desktop");
}

}  // namespace platform
