#include "app/Views/Onboarding/WarmupView.hpp"

#include "app/Views/Onboarding/LineDrawingView.hpp"

#include <QVBoxLayout>

namespace dictello {

WarmupView::WarmupView(TranscriptionServiceProtocol& transcriptionService,
                       platform::DesktopServices desktop, OnboardingHost* host,
                       std::function<void()> onReady, QWidget* parent)
    : QWidget(parent),
      transcriptionService_(transcriptionService),
      desktop_(desktop),
      host_(host),
      onReady_(std::move(onReady)) {
  setObjectName("warmupStep");
  auto* layout = new QVBoxLayout(this);
  auto* wave = new LineDrawingView(desktop_.clock, desktop_.mainQueue, true, true, this);
  wave->setFixedSize(200, 60);
  layout->addStretch();
  layout->addWidget(wave, 0, Qt::AlignHCenter);
  layout->addStretch();
}

}  // namespace dictello
