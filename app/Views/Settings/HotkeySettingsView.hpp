#pragma once
// The Hotkey pane: the hold-to-talk key by name on a pill; a click on the pill records a
// new key (HotkeyCapture: only a modifier the hotkey service can recognise is taken,
// Escape ends recording), after which "Restart to apply" shows. The pill follows the
// stored key also when something else writes it. Recording ends when the pane leaves
// the screen. Also the language pane below, which no tab shows.
// The desktop's services and the relauncher are not owned and must outlive the pane;
// without a relauncher the restart button only logs.
// Thread safety: main thread only.

#include "platform/desktop/DesktopServices.hpp"

#include <QAbstractButton>
#include <QWidget>

#include <cstdint>

class QComboBox;

namespace dictello {

class HotkeyCapture;
class Relauncher;

// The pill that names the key, drawn on the surface grey with an outline that brightens
// while recording.
class KeyPill : public QAbstractButton {
 public:
  struct Look {
    int fontSize = 13;
    int paddingX = 14;
    int paddingY = 8;
    double recordingLineWidth = 1;
  };
  KeyPill(Look look, QWidget* parent = nullptr);
  void setRecording(bool recording);
  bool isRecording() const { return recording_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
  bool recording_ = false;
};

class HotkeySettingsView : public QWidget {
 public:
  HotkeySettingsView(platform::DesktopServices desktop, Relauncher* relauncher,
                     QWidget* parent = nullptr);
  ~HotkeySettingsView() override;

  std::int64_t hotkeyKeyCode() const { return hotkeyKeyCode_; }
  bool isRecording() const;
  bool needsRestart() const { return needsRestart_; }

 private:
  void refresh();

  platform::DesktopServices desktop_;
  Relauncher* relauncher_;
  std::int64_t hotkeyKeyCode_;
  bool needsRestart_ = false;
  KeyPill* pill_ = nullptr;
  QWidget* restartRow_ = nullptr;
  HotkeyCapture* capture_ = nullptr;
  platform::CancelToken keyObserver_;
};

// The language pane: a picker of the dictation languages, stored under
// "dictationLanguage". No tab leads to it.
class LanguageSettingsView : public QWidget {
 public:
  explicit LanguageSettingsView(platform::DesktopServices desktop, QWidget* parent = nullptr);

 private:
  platform::DesktopServices desktop_;
  QComboBox* language_ = nullptr;
};

}  // namespace dictello
