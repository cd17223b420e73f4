#pragma once
// A second X server (Xephyr) shown as a window on the session's display, for desktop
// tests that need the user's keyboard to be a device of its own: keys sent through XTest
// to the session's display reach the window under the pointer, and in this server they
// arrive from its own keyboard device, not from its XTEST one, as a real keyboard's do.
// The server picks a free display number itself. Stopped when the object goes.
// Thread safety: one thread at a time.

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class NestedXServer {
 public:
  // Starts Xephyr with a screen of width x height on DISPLAY, and `options` added to its
  // command line ("-extension XTEST" say), and waits, up to `timeoutSeconds`, until it
  // takes clients. Throws std::runtime_error when Xephyr is missing, fails or stays silent.
  NestedXServer(int width, int height, const std::vector<std::string>& options = {},
                double timeoutSeconds = 30);
  ~NestedXServer();
  NestedXServer(const NestedXServer&) = delete;
  NestedXServer& operator=(const NestedXServer&) = delete;

  // The server's process (to stop it with SIGSTOP, as a server that hangs).
  pid_t pid() const { return pid_; }
  // The nested display's name, ":N".
  const std::string& displayName() const { return displayName_; }
  // The title of its window on the session's display (WM_NAME), unique to this server.
  const std::string& windowTitle() const { return windowTitle_; }

 private:
  pid_t pid_ = -1;
  std::string displayName_;
  std::string windowTitle_;
};

}  // namespace testsupport
