#pragma once
// The desktop the application runs on under Linux, put together from the Linux backends:
// the Qt event loop as the main queue, a pool of worker threads, settings in a file, the
// system log, the X11 modifier watch and XTest paste (sharing the ledger of keys we
// inject), the clipboard, PulseAudio capture and the stand-in updater.
// Owns every backend; services() hands out references to them. Make it after the
// QApplication and destroy it before; the worker pool is stopped first, so no job outlives
// the services it touches. When it goes while our process serves the clipboard, the
// contents are handed to the clipboard manager, if one runs (the event loop turns
// meanwhile, so the manager can fetch them), within QuitSequence::handoverBound; a manager
// that does not save them is named in the log, and the application then lets go of the
// selections it owns, so that Qt's own handover at its destruction does not wait for it
// again.
// Thread safety: that of each backend; make and destroy it on the main thread.

#include "platform/desktop/DesktopServices.hpp"
#include "platform/desktop/x11/X11ModifierTap.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace dictello {

class LinuxDesktop {
 public:
  struct Options {
    // The capture source; empty for the sound server's default.
    std::string audioSource;
    // The settings file; nothing for $XDG_CONFIG_HOME/Dictello/Dictello.conf.
    std::optional<std::filesystem::path> settingsFile;
    // The system calls of the modifier watch; the real ones when empty.
    platform::X11ModifierTap::SystemCalls modifierTapCalls;
  };

  LinuxDesktop() : LinuxDesktop(Options{}) {}
  explicit LinuxDesktop(const Options& options);
  ~LinuxDesktop();
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  platform::DesktopServices services();
  // The handover the destructor makes, made now (once): for a process that ends without
  // its teardown.
  void handOverClipboard();

 private:
  struct Backends;
  std::unique_ptr<Backends> backends_;
  bool handedOver_ = false;
};

}  // namespace dictello
