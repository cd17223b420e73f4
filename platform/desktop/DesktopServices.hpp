#pragma once
// Everything the application uses of the desktop, handed to the application's owner in
// one piece: the fake backend fills it for tests, the Linux backends for the real run.
// Holds references only; whoever fills it owns the services and keeps them alive for as
// long as the struct is used. Thread safety: that of each service.

#include "platform/desktop/AccessibilityAccess.hpp"
#include "platform/desktop/Application.hpp"
#include "platform/desktop/AudioInput.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/KeyEventPoster.hpp"
#include "platform/desktop/KeyboardFocus.hpp"
#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/MicrophoneAccess.hpp"
#include "platform/desktop/ModifierTap.hpp"
#include "platform/desktop/NotificationCenter.hpp"
#include "platform/desktop/ObservableUserDefaults.hpp"
#include "platform/desktop/Pasteboard.hpp"
#include "platform/desktop/SystemLog.hpp"
#include "platform/desktop/TaskPool.hpp"
#include "platform/desktop/Updater.hpp"
#include "platform/desktop/UserDefaults.hpp"

namespace platform {

struct DesktopServices {
  Clock& clock;
  MainQueue& mainQueue;
  TaskPool& taskPool;
  // Written through at once; observers of a key hear of each change on the main queue.
  ObservableUserDefaults& userDefaults;
  SystemLog& systemLog;
  NotificationCenter& notificationCenter;
  ModifierTap& modifierTap;
  KeyEventPoster& keyEventPoster;
  Pasteboard& pasteboard;
  AudioInput& audioInput;
  MicrophoneAccess& microphoneAccess;
  AccessibilityAccess& accessibilityAccess;
  Application& application;
  Updater& updater;
  // Where typing goes, so that a paste reaches the window the user dictated into and never
  // one of the application's own. Not owned; nullptr for a desktop that cannot tell: the
  // paste then goes wherever the focus is.
  KeyboardFocus* keyboardFocus = nullptr;
};

// The services of an object that holds one member of each, named as in DesktopServices
// (the fake desktop, the Linux desktop).
template <typename Desktop>
DesktopServices servicesOf(Desktop& d) {
  return DesktopServices{d.clock,        d.mainQueue,        d.taskPool,
                         d.userDefaults, d.systemLog,        d.notificationCenter,
                         d.modifierTap,  d.keyEventPoster,   d.pasteboard,
                         d.audioInput,   d.microphoneAccess, d.accessibilityAccess,
                         d.application,  d.updater,          &d.keyboardFocus};
}

}  // namespace platform
