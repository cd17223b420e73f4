/*
 * Restarts the process in two steps on the main queue. relaunch refuses overlapping calls and
 * either spawns at once or schedules spawn. spawn asks the application for a new instance tagged
 * with this process's id, then schedules quit_. pending_ holds whichever step is scheduled, so the
 * destructor can cancel it.
 */
#include "app/ViewSupport/Relauncher.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/base/Error.hpp"
#include "platform/desktop/Application.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <string>
#include <utility>

#include <unistd.h>

namespace dictello {

Relauncher::Relauncher(platform::Application& application, platform::MainQueue& mainQueue,
                       std::function<void()> quit)
    : application_(application), mainQueue_(mainQueue), quit_(std::move(quit)) {
  if (!quit_) quit_ = [this] { application_.terminate(); };
}

Relauncher::~Relauncher() {
  if (pending_) pending_->cancel();
}

bool Relauncher::relaunch(double delayBeforeSpawnSeconds, std::function<void()> onFailed) {
  if (relaunching_) return false;
  relaunching_ = true;
  if (delayBeforeSpawnSeconds <= 0) {
    spawn(onFailed);
  } else {
    pending_ = mainQueue_.asyncAfter(delayBeforeSpawnSeconds,
                                     [this, onFailed = std::move(onFailed)] { spawn(onFailed); });
  }
  return true;
}

void Relauncher::spawn(const std::function<void()>& onFailed) {
  try {
    application_.openNewInstance({{kRelaunchedVariable, std::to_string(::getpid())}});
  } catch (...) {
    // A failed start clears the guard and drops the token, so the caller may try another relaunch.
    relaunching_ = false;
    pending_.reset();
    Logger::log("[Dictello] Relaunch failed, still running: %@",
                platform::describeCurrentException());
    if (onFailed) onFailed();
    return;
  }
  pending_ = mainQueue_.asyncAfter(kQuitDelaySeconds, [this] { quit_(); });
}

}  // namespace dictello
