#pragma once
// The one way the application restarts itself: it asks the desktop for a new instance
// and ends the running one only once that instance has started, half a second later.
// The new instance is started with kRelaunchedVariable set to this process's id, so that
// it waits for this one to let the single-instance lock go instead of taking it for a
// second start: kRelaunchWaitSeconds for this process to start to quit (its quit marks
// the lock at once, before it finishes a dictation or stops the engine's work), and then
// up to SingleInstance::kQuitWaitSeconds for it to end.
// When the new instance cannot be started the running one stays, one log line says
// why, and the caller hears of it to offer its way on. One relaunch runs at a time in
// the process; the object belongs to the application's owner, so a window that asked
// for a relaunch may close while it is under way.
// It also keeps the values this run applies of settings that only a restart applies, so
// that every window built later offers the restart exactly while the stored value differs.
// The application and the main queue are not owned and must outlive this.
// Thread safety: main thread only.

#include "platform/desktop/Cancellable.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Application;
class MainQueue;
}  // namespace platform

namespace dictello {

class Relauncher {
 public:
  // Between a successful start of the new instance and the end of this one.
  static constexpr double kQuitDelaySeconds = 0.5;
  // Set to this process's id in the environment of the instance a relaunch starts.
  static constexpr const char* kRelaunchedVariable = "DICTELLO_RELAUNCHED";
  // How long that instance waits for this one to start to quit before it gives up.
  static constexpr double kRelaunchWaitSeconds = 5;

  // quit ends this instance once the new one has started; application.terminate() when
  // none is given.
  Relauncher(platform::Application& application, platform::MainQueue& mainQueue,
             std::function<void()> quit = {});
  ~Relauncher();
  Relauncher(const Relauncher&) = delete;
  Relauncher& operator=(const Relauncher&) = delete;

  // Starts a new instance `delayBeforeSpawnSeconds` from now (at once, inside this call,
  // for 0 or less), then quits this one kQuitDelaySeconds later. When the start
  // fails, logs it, ends the relaunch and runs onFailed on the main thread (inside this
  // call for an immediate start). Returns false, and does nothing, while a relaunch is
  // already under way.
  bool relaunch(double delayBeforeSpawnSeconds, std::function<void()> onFailed = {});

  // From a relaunch call until its start failed; stays true once the start succeeded.
  bool isRelaunching() const { return relaunching_; }

  // Notes the value this run applies of a setting (by its key) that applies only after a
  // restart; whoever applies it notes it, once. None is noted for a key nobody noted.
  void noteRunningValue(std::string_view key, std::string value) {
    runningValues_.insert_or_assign(std::string(key), std::move(value));
  }
  std::optional<std::string> runningValue(std::string_view key) const {
    auto found = runningValues_.find(key);
    if (found == runningValues_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void spawn(const std::function<void()>& onFailed);

  platform::Application& application_;
  platform::MainQueue& mainQueue_;
  std::function<void()> quit_;
  bool relaunching_ = false;
  std::map<std::string, std::string, std::less<>> runningValues_;
  platform::CancelToken pending_;
};

}  // namespace dictello
