/*
 * Lays out a fixed-size onboarding window: a sliding step area above a bar holding the step marks
 * and either a Continue button or a placeholder. setCurrentStep is the one path that changes the
 * step. It builds a fresh step widget, slides it in, moves the marks and picks the button or the
 * placeholder. The first two steps are built here, while the permissions and warm-up steps are
 * separate views that call back to move on. The Accessibility model comes from the host when it
 * has one; otherwise the view owns one with its own relauncher.
 */
#include "app/Views/Onboarding/OnboardingView.hpp"

#include "app/Services/PermissionService.hpp"
#include "app/Theme/Theme.hpp"
#include "app/ViewSupport/OnboardingHost.hpp"
#include "app/ViewSupport/Relauncher.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/CrossFade.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Onboarding/AccessibilityStepModel.hpp"
#include "app/Views/Onboarding/LineDrawingView.hpp"
#include "app/Views/Onboarding/LockDrawingView.hpp"
#include "app/Views/Onboarding/PermissionsStepView.hpp"
#include "app/Views/Onboarding/StepButtonLook.hpp"
#include "app/Views/Onboarding/StepText.hpp"
#include "app/Views/Onboarding/WarmupView.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include <array>
#include <memory>

namespace dictello {
namespace {

// kWarmupStep must equal AccessibilityStepModel::warmupStepIndex, because that stored index is
// what a relaunch resumes at.
constexpr int kWelcomeStep = 0;
constexpr int kPrivacyStep = 1;
constexpr int kPermissionsStep = 2;
constexpr int kWarmupStep = 3;

constexpr double kMarkHeight = 4;
constexpr double kMarkSpacing = 6;
constexpr double kCurrentMarkWidth = 16;
constexpr double kOtherMarkWidth = 4;
constexpr double kCurrentMarkOpacity = 0.6;
constexpr double kOtherMarkOpacity = 0.1;
// Holds the bar's space where Continue would be on the later steps.
constexpr int kPlaceholderHeight = 36;

Kit::PlainButton::Look continueLook() {
  return stepButtonLook(Kit::PlainButton::Style::outlined, Theme::white(0.7), Theme::white(0.12));
}

// A column of the step's parts between two flexible spaces, centred.
QWidget* stepColumn(const char* name, int spacing, std::initializer_list<QWidget*> parts) {
  auto* step = new QWidget;
  step->setObjectName(name);
  auto* layout = new QVBoxLayout(step);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->addStretch();
  for (QWidget* part : parts) layout->addWidget(part, 0, Qt::AlignHCenter);
  layout->addStretch();
  return step;
}

// A column of texts, 10 apart, the last one `lastTopPadding` further down.
QWidget* textColumn(std::initializer_list<QWidget*> texts, int lastTopPadding = 0) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  std::size_t index = 0;
  for (QWidget* text : texts) {
    auto* row = new QVBoxLayout;
    // Only the last text gets the extra top margin; with padding 4, the privacy note sits 14 below
    // the body instead of 10.
    if (++index == texts.size()) row->setContentsMargins(0, lastTopPadding, 0, 0);
    row->addWidget(text, 0, Qt::AlignHCenter);
    layout->addLayout(row);
  }
  return column;
}

}  // namespace

// The row of step marks: a capsule per step, the current one wide and brighter; widths
// and opacities spring when the step changes.
class OnboardingView::StepMarks : public QWidget {
 public:
  StepMarks(const platform::Clock& clock, platform::MainQueue& mainQueue, QWidget* parent)
      : QWidget(parent),
        widths_{makeValues(clock, mainQueue, kOtherMarkWidth)},
        opacities_{makeValues(clock, mainQueue, kOtherMarkOpacity)},
        ticker_(mainQueue, [this] { frame(); }) {
    setObjectName("stepMarks");
    // For n steps the row is 16 + (n − 1) × (4 + 6) wide; four steps would give 46.
    setFixedSize(static_cast<int>(kCurrentMarkWidth + (totalSteps - 1) * kOtherMarkWidth +
                                  (totalSteps - 1) * kMarkSpacing),
                 static_cast<int>(kMarkHeight));
    setAttribute(Qt::WA_TranslucentBackground);
  }

  // Animated, each mark springs toward its target and the ticker starts; otherwise the values jump
  // and one repaint shows them.
  void show(int current, bool animated) {
    for (int i = 0; i < totalSteps; ++i) {
      const double width = i == current ? kCurrentMarkWidth : kOtherMarkWidth;
      const double opacity = i == current ? kCurrentMarkOpacity : kOtherMarkOpacity;
      if (animated) {
        widths_[i]->animate(width, Theme::spring);
        opacities_[i]->animate(opacity, Theme::spring);
      } else {
        widths_[i]->set(width);
        opacities_[i]->set(opacity);
      }
    }
    if (animated) ticker_.start();
    update();
  }

  double width(int step) const { return widths_.at(step)->value(); }
  double opacity(int step) const { return opacities_.at(step)->value(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    double x = 0;
    for (int i = 0; i < totalSteps; ++i) {
      // A width below zero is drawn as zero, and the next mark's x follows the drawn width.
      const double w = std::max(0.0, widths_[i]->value());
      Kit::fillCapsule(painter, QRectF(x, 0, w, kMarkHeight), Theme::white(opacities_[i]->value()));
      x += w + kMarkSpacing;
    }
  }

 private:
  using Values = std::array<std::unique_ptr<Kit::AnimatedValue>, totalSteps>;
  static Values makeValues(const platform::Clock& clock, platform::MainQueue& queue,
                           double initial) {
    Values values;
    for (auto& v : values) v = std::make_unique<Kit::AnimatedValue>(clock, queue, initial);
    return values;
  }

  void frame() {
    update();
    for (int i = 0; i < totalSteps; ++i) {
      // The ticker keeps running while any width or opacity still moves.
      if (widths_[i]->isAnimating() || opacities_[i]->isAnimating()) return;
    }
    ticker_.stop();
  }

  Values widths_;
  Values opacities_;
  Kit::FrameTicker ticker_;
};

OnboardingView::OnboardingView(TranscriptionServiceProtocol& transcriptionService,
                               platform::DesktopServices desktop, OnboardingHost* host,
                               QWidget* parent)
    : QWidget(parent),
      transcriptionService_(transcriptionService),
      desktop_(desktop),
      host_(host),
      permissionService_(std::make_unique<PermissionService>(desktop.accessibilityAccess,
                                                             desktop.microphoneAccess)),
      model_(host ? host->accessibilityStep() : nullptr) {
  // With no host, or a host without a model, the view builds its own relauncher first, because the
  // model keeps a reference to it.
  if (!model_) {
    ownRelauncher_ = std::make_unique<Relauncher>(desktop_.application, desktop_.mainQueue);
    ownModel_ = std::make_unique<AccessibilityStepModel>(
        desktop_.accessibilityAccess, desktop_.mainQueue, desktop_.userDefaults, *ownRelauncher_);
    model_ = ownModel_.get();
  }
  setObjectName("onboardingView");
  setFixedSize(kSize, kSize);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  stepArea_ = new Kit::SlideTransition(desktop_.clock, desktop_.mainQueue, this);
  stepArea_->setObjectName("stepArea");
  layout->addWidget(stepArea_, 1);

  auto* bottomBar = new QVBoxLayout;
  bottomBar->setContentsMargins(0, 0, 0, 28);
  bottomBar->setSpacing(14);
  marks_ = new StepMarks(desktop_.clock, desktop_.mainQueue, this);
  bottomBar->addWidget(marks_, 0, Qt::AlignHCenter);
  continueButton_ = new Kit::PlainButton("Continue", continueLook(), this);
  continueButton_->setObjectName("continueButton");
  connect(continueButton_, &QAbstractButton::clicked, this, [this] { advance(); });
  bottomBar->addWidget(continueButton_, 0, Qt::AlignHCenter);
  placeholder_ = new QWidget(this);
  placeholder_->setObjectName("continuePlaceholder");
  placeholder_->setFixedHeight(kPlaceholderHeight);
  bottomBar->addWidget(placeholder_);
  layout->addLayout(bottomBar);

  // The marks start on currentStep_ without animation, and the first step widget itself is made in
  // showEvent.
  marks_->show(currentStep_, false);
  placeholder_->hide();
}

// stepArea_ is a child, so QWidget's destructor would delete it only after members such as
// ownModel_ are gone; deleting it here reverses that order.
OnboardingView::~OnboardingView() {
  // The step views go first: the Accessibility step listens to the model.
  delete stepArea_;
}

QWidget* OnboardingView::stepView() const {
  return stepArea_->widget();
}
bool OnboardingView::isTransitioning() const {
  return stepArea_->isTransitioning();
}
double OnboardingView::markWidth(int step) const {
  return marks_->width(step);
}
double OnboardingView::markOpacity(int step) const {
  return marks_->opacity(step);
}

void OnboardingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The stored resume step is read and removed on each showing, so it applies once. After a
  // relaunch, 3 opens the warm-up step, a value of totalSteps or more falls back to welcome, and 0
  // or a negative value keeps currentStep_.
  int step = currentStep_;
  // A value that is not an integer (a hand-edited file) reads as no step stored.
  const std::int64_t stored =
      desktop_.userDefaults.integerValue(AccessibilityStepModel::resumeStepKey).value_or(0);
  if (stored > 0) {
    // Only the steps there are; anything larger starts from the beginning.
    step = stored < totalSteps ? static_cast<int>(stored) : kWelcomeStep;
    desktop_.userDefaults.remove(AccessibilityStepModel::resumeStepKey);
  }
  // The first showing places the step without a slide; a later showing slides only when the resume
  // step differs from the one shown.
  if (!stepArea_->widget()) {
    setCurrentStep(step, false);
  } else if (step != currentStep_) {
    setCurrentStep(step, true);
  }
}

void OnboardingView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::background());
}

void OnboardingView::advance() {
  // No bound check is needed, because Continue shows only before the permissions step, so this
  // reaches step 2 at most.
  setCurrentStep(currentStep_ + 1, true);
}

void OnboardingView::completeOnboarding() {
  if (host_) host_->completeOnboarding();
}

void OnboardingView::setCurrentStep(int step, bool animated) {
  currentStep_ = step;
  // A new step widget is built on every change, even when the step shown is the same.
  stepArea_->setWidget(makeStep(step),
                       animated ? std::optional(Kit::Animation::sprung()) : std::nullopt);
  marks_->show(step, animated);
  // Welcome and privacy offer Continue; the permissions and warm-up steps move on through their
  // own callbacks.
  const bool offersContinue = step < kPermissionsStep;
  continueButton_->setVisible(offersContinue);
  placeholder_->setVisible(!offersContinue);
}

QWidget* OnboardingView::makeStep(int step) {
  switch (step) {
    case kWelcomeStep:
      return makeWelcomeStep();
    case kPrivacyStep:
      return makePrivacyStep();
    case kPermissionsStep:
      // Its callback jumps straight to the warm-up step with a slide.
      return new PermissionsStepView(*permissionService_, *model_, desktop_.clock,
                                     desktop_.mainQueue,
                                     [this] { setCurrentStep(kWarmupStep, true); });
    case kWarmupStep:
      return new WarmupView(transcriptionService_, desktop_, host_,
                            [this] { completeOnboarding(); });
    default:
      // An index outside 0 to 3 yields no widget.
      return nullptr;
  }
}

QWidget* OnboardingView::makeWelcomeStep() {
  // Animated but not looping, the wave draws in once each time the step is shown.
  auto* wave = new LineDrawingView(desktop_.clock, desktop_.mainQueue, true, false);
  wave->setFixedSize(220, 60);
  auto* title =
      new StepText("Dictello", {Theme::systemFont(28, QFont::DemiBold), Theme::white(0.9)});
  title->setObjectName("title");
  auto* tagline = new StepText("Voice to text. On device. Private.",
                               {Theme::systemFont(12), Theme::white(0.4), 0, 0, 0.5});
  tagline->setObjectName("tagline");
  // The wave and the title block sit 28 apart, centred between flexible space.
  return stepColumn("welcomeStep", 28, {wave, textColumn({title, tagline})});
}

QWidget* OnboardingView::makePrivacyStep() {
  auto* lock = new LockDrawingView(desktop_.clock, desktop_.mainQueue);
  lock->setFixedSize(60, 70);
  auto* title = new StepText("Everything stays on this computer",
                             {Theme::systemFont(20, QFont::DemiBold), Theme::white(0.9)});
  title->setObjectName("title");
  auto* body = new StepText(
      "Your voice is processed entirely on this device.\nNo audio, no screenshots, no data ever\n"
      "leaves this computer.",
      {Theme::systemFont(12), Theme::white(0.4), 3, 320});
  body->setObjectName("message");
  auto* note =
      new StepText("Unlike other dictation tools, we never send\nyour data to the cloud. Ever.",
                   {Theme::systemFont(10), Theme::white(0.2), 2, 280});
  note->setObjectName("note");
  return stepColumn("privacyStep", 28, {lock, textColumn({title, body, note}, 4)});
}

}  // namespace dictello
