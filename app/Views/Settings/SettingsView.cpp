#include "app/Views/Settings/SettingsView.hpp"

namespace dictello {

SettingsView::SettingsView(TranscriptionServiceProtocol& transcriptionService,
                           platform::DesktopServices desktop, SceneManager& scenes,
                           QWidget* parent)
    : QWidget(parent),
      transcriptionService_(transcriptionService),
      desktop_(desktop),
      scenes_(scenes) {
  setObjectName("settings");
  setWindowTitle("Dictello Settings");
  setFixedSize(width, height);
}

}  // namespace dictello
