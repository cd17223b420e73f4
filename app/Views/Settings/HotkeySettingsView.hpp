#pragma once
// The Hotkey pane: the hold-to-talk key by name on a pill; a click on the pill records a
// new key (HotkeyCapture: only a modifier the hotkey service can recognise is taken,
// Escape ends recording). The hotkey service follows the stored key at once, so a new
// key needs no restart. The pill follows the stored key also when something else writes
// it. Recording ends when the pane leaves the screen. Also the language pane below, which
// no tab shows.
// The desktop's services are not owned and must outlive the pane.
// Thread safety: main thread only.

#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/DesktopServices.hpp"

#include <QAbstractButton>
#include <QWidget>

#include <cstdint>

class QComboBox;

namespace dictello {

class HotkeyCapture;

// The pill that names the key, drawn on the surface grey with an outline that brightens
// while recording. A change of recording springs the pill (Theme.spring) to its new
// outline, text opacity and width; the text itself changes at once. The clock and the main
// queue are not owned and must outlive the pill.
class KeyPill : public QAbstractButton {
 public:
  struct Look {
    int fontSize = 13;
    int paddingX = 14;
    int paddingY = 8;
    double recordingLineWidth = 1;
  };
  KeyPill(Look look, const platform::Clock& clock, platform::MainQueue& mainQueue,
          QWidget* parent = nullptr);
  ~KeyPill() override;
  // The key's name and whether recording runs; the first call sets them without animation.
  void setState(const QString& keyName, bool recording);
  bool isRecording() const { return recording_; }
  // How far the pill looks recording now: 0 idle, 1 recording (the spring may overshoot).
  double recordingLook() const { return recordingLook_.value(); }
  // The outline's opacity and width, and the text's opacity, at a recording look.
  double outlineOpacity(double look) const;
  double outlineWidth(double look) const;
  static double textOpacity(double look);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString shownText() const;
  double contentWidth() const;
  void frame();

  Look look_;
  bool recording_ = false;
  bool hasState_ = false;
  Kit::AnimatedValue recordingLook_;
  Kit::AnimatedValue width_;
  Kit::FrameTicker ticker_;
};

class HotkeySettingsView : public QWidget {
 public:
  explicit HotkeySettingsView(platform::DesktopServices desktop, QWidget* parent = nullptr);
  ~HotkeySettingsView() override;

  std::int64_t hotkeyKeyCode() const { return hotkeyKeyCode_; }
  bool isRecording() const;

 private:
  void refresh();

  platform::DesktopServices desktop_;
  std::int64_t hotkeyKeyCode_;
  KeyPill* pill_ = nullptr;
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
