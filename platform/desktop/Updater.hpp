#pragma once
// The application's updater: started once at launch, and asked to check for updates by
// the menu's "Check for Updates". Linux has no update feed for the application, so the
// updater there only logs (StandInUpdater).
// Thread safety: main thread only.

namespace platform {

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void start() = 0;
  virtual void checkForUpdates() = 0;
};

}  // namespace platform
