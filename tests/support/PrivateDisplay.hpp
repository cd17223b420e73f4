#pragma once
// An X display of the test's own (Xvfb at a display number the server picks as free), for a
// desktop test that needs a display unlike the session's, one without a tray host say; and a
// tray host (trayer, dark, along the top right as in the test session) started and stopped
// on it at the test's will. Both end with the object. Header only.

#include "tests/support/ProcessUnderTest.hpp"
#include "tests/support/TempDir.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <string>

namespace testsupport {

class PrivateDisplay {
 public:
  PrivateDisplay() {
    // -displayfd: the server writes its display number once it accepts clients.
    server_ = std::make_unique<ProcessUnderTest>(
        "Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                                 "tcp", "-noreset"},
        std::map<std::string, std::string>{}, folder_ / "xvfb.log");
    ProcessUnderTest::waitUntil(
        [this] {
          std::istringstream lines(server_->output());
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && std::all_of(line.begin(), line.end(),
                                             [](unsigned char c) { return std::isdigit(c); })) {
              name_ = ":" + line;
              return true;
            }
          }
          return !server_->running();
        },
        30);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() {
    tray_.reset();
    server_.reset();
  }

  // ":N", or empty when the server did not start (its log says why).
  const std::string& name() const { return name_; }
  std::string serverLog() const { return server_->output(); }

  // Starts the tray host; stopTray() ends it.
  void startTray() {
    tray_ = std::make_unique<ProcessUnderTest>(
        "trayer",
        std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "200", "--height", "24", "--SetDockType", "true",
                                 "--transparent", "true", "--alpha", "0", "--tint", "0x202020"},
        std::map<std::string, std::string>{{"DISPLAY", name_}, {"HOME", folder_.path().string()}},
        folder_ / "trayer.log");
  }
  void stopTray() { tray_.reset(); }

 private:
  TempDir folder_;
  std::unique_ptr<ProcessUnderTest> server_;
  std::unique_ptr<ProcessUnderTest> tray_;
  std::string name_;
};

}  // namespace testsupport
