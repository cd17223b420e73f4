#pragma once
// The onboarding's last step: it prepares the chosen speech model through the
// transcription service and ends in a practice panel whose "Get Started" runs onReady.
// For now it only shows the looping wave while the step is on screen.
// The service and the desktop's services are not owned and must outlive the view; the
// host may be null (then the step changes no application state of its own).
// Thread safety: main thread only.

#include "platform/desktop/DesktopServices.hpp"

#include <QWidget>

#include <functional>

namespace dictello {

class OnboardingHost;
class TranscriptionServiceProtocol;

class WarmupView : public QWidget {
 public:
  WarmupView(TranscriptionServiceProtocol& transcriptionService, platform::DesktopServices desktop,
             OnboardingHost* host, std::function<void()> onReady, QWidget* parent = nullptr);

 private:
  TranscriptionServiceProtocol& transcriptionService_;
  platform::DesktopServices desktop_;
  OnboardingHost* host_;
  std::function<void()> onReady_;
};

}  // namespace dictello
