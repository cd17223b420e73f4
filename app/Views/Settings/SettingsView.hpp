#pragma once
// The settings window: titled "Dictello Settings", identifier "settings" (the name the
// menu-bar window's Settings command looks for). Its panes are still to come; for now it
// is an empty window of the settings window's size.
// The service, the desktop's services and the scene manager are not owned and must
// outlive the view. Thread safety: main thread only.

#include "platform/desktop/DesktopServices.hpp"

#include <QWidget>

namespace dictello {

class SceneManager;
class TranscriptionServiceProtocol;

class SettingsView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int width = 520;
  static constexpr int height = 400;

  SettingsView(TranscriptionServiceProtocol& transcriptionService,
               platform::DesktopServices desktop, SceneManager& scenes,
               QWidget* parent = nullptr);

 private:
  TranscriptionServiceProtocol& transcriptionService_;
  platform::DesktopServices desktop_;
  SceneManager& scenes_;
};

}  // namespace dictello
