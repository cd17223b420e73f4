#pragma once
// The desktop services of a real run on a Linux X11 desktop, in one object: the Qt event
// loop as main queue, a thread pool, the settings file, syslog, the XInput 2 modifier tap
// and the XTEST paste (sharing one injection ledger), the clipboard, PulseAudio capture
// from the default source, the trust check, the Qt application and the stand-in updater.
// Owns every service; make it on the main thread once the QApplication exists, and keep
// it for as long as services() is used. Users link platform_desktop_qt, _x11 and _pulse.
// Thread safety: that of each service.

#include "platform/desktop/DesktopServices.hpp"
#include "platform/desktop/NotificationCenter.hpp"
#include "platform/desktop/StandInUpdater.hpp"
#include "platform/desktop/SyslogSystemLog.hpp"
#include "platform/desktop/SystemClock.hpp"
#include "platform/desktop/ThreadTaskPool.hpp"
#include "platform/desktop/pulse/PulseAudioInput.hpp"
#include "platform/desktop/pulse/PulseMicrophoneAccess.hpp"
#include "platform/desktop/qt/QtApplication.hpp"
#include "platform/desktop/qt/QtMainQueue.hpp"
#include "platform/desktop/qt/QtPasteboard.hpp"
#include "platform/desktop/qt/QtUserDefaults.hpp"
#include "platform/desktop/x11/X11AccessibilityAccess.hpp"
#include "platform/desktop/x11/X11KeyEventPoster.hpp"
#include "platform/desktop/x11/X11ModifierTap.hpp"

#include <memory>

namespace platform {

struct LinuxDesktop {
  // trustLog: where the reasons for an untrusted desktop go (the application's log); the
  // system log when empty.
  explicit LinuxDesktop(X11AccessibilityAccess::LogSink trustLog = {})
      : accessibilityAccess(trustLog ? std::move(trustLog)
                                     : [this](const std::string& line) { systemLog.write(line); }) {}
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  SystemClock clock;
  QtMainQueue mainQueue;
  SyslogSystemLog systemLog;
  QtUserDefaults userDefaults;
  NotificationCenter notificationCenter;
  std::shared_ptr<X11InjectionLedger> injectionLedger = std::make_shared<X11InjectionLedger>();
  X11ModifierTap modifierTap{mainQueue, injectionLedger};
  X11KeyEventPoster keyEventPoster{injectionLedger};
  QtPasteboard pasteboard;
  PulseAudioInput audioInput;
  PulseMicrophoneAccess microphoneAccess;
  X11AccessibilityAccess accessibilityAccess;
  QtApplication application;
  StandInUpdater updater{systemLog};
  // Last, so it goes first: no job outlives the services it may touch.
  ThreadTaskPool taskPool;

  DesktopServices services() { return servicesOf(*this); }
};

}  // namespace platform
