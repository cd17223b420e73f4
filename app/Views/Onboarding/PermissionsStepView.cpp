/*
 * Draws the Accessibility step from three flags (granted, polling, restarting) that the step sets
 * itself when shown or pressed and that the model's events move on. refresh() turns them into one
 * display state and from it sets the dot's target, the title, the message and which control shows.
 * A change of granted or restarting fades the texts and the control in together, while the dot
 * springs on its own ticker. The model subscription lives as long as the step.
 */
#include "app/Views/Onboarding/PermissionsStepView.hpp"

#include "app/Models/UntrustedAdvice.hpp"
#include "app/Services/PermissionService.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/ContentFade.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/Spinner.hpp"
#include "app/Views/Onboarding/StepButtonLook.hpp"
#include "app/Views/Onboarding/StepText.hpp"

#include <QPainter>
#include <QVBoxLayout>

namespace dictello {
namespace {

// Dot opacities for untrusted and trusted; refresh() springs between them.
constexpr double kDimDot = 0.15;
constexpr double kBrightDot = 0.8;
constexpr int kDotSize = 8;
constexpr int kControlBottomMargin = 24;

const char* const kTitle = "Accessibility Access";
const char* const kRestartingTitle = "Restarting...";
const char* const kRestartingMessage =
    "Activating hotkey detection.\nThe app will reopen in a moment.";
const char* const kGrantedMessage = "Accessibility access is enabled.";
const char* const kExplanation =
    "Dictello needs Accessibility access to detect\nyour hotkey and insert text at your cursor.";
const char* const kNote = "This is the only system permission required.";

Kit::PlainButton::Look continueLook() {
  return stepButtonLook(Kit::PlainButton::Style::filled, Theme::black(), Theme::white(1));
}

Kit::PlainButton::Look grantLook() {
  Kit::PlainButton::Look look =
      stepButtonLook(Kit::PlainButton::Style::outlined, Theme::white(0.9), Theme::white(0.2));
  look.spacing = 6;
  return look;
}

}  // namespace

// Paints itself from a reference to the step's dotOpacity_, read at each paint; the step's ticker
// calls update() while the spring runs.
class PermissionsStepView::Dot : public QWidget {
 public:
  Dot(const Kit::AnimatedValue& opacity, QWidget* parent) : QWidget(parent), opacity_(opacity) {
    setObjectName("statusDot");
    setFixedSize(kDotSize, kDotSize);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::white(opacity_.value()));
    painter.drawEllipse(QRectF(0, 0, kDotSize, kDotSize));
  }

 private:
  const Kit::AnimatedValue& opacity_;
};

PermissionsStepView::PermissionsStepView(PermissionService& permissionService,
                                         AccessibilityStepModel& model,
                                         const platform::Clock& clock,
                                         platform::MainQueue& mainQueue,
                                         std::function<void()> onAlreadyGranted, QWidget* parent)
    : QWidget(parent),
      permissionService_(permissionService),
      model_(model),
      onAlreadyGranted_(std::move(onAlreadyGranted)),
      dotOpacity_(clock, mainQueue, kDimDot),
      ticker_(mainQueue, [this] {
        dot_->update();
        if (!dotOpacity_.isAnimating()) ticker_.stop();
      }) {
  setObjectName("permissionsStep");
  // A relaunch already under way (the window was opened again meanwhile) shows as such.
  if (model_.isRestarting()) {
    accessibilityGranted_ = true;
    isRestarting_ = true;
    dotOpacity_.set(kBrightDot);
  }
  subscription_ = model_.subscribe([this](AccessibilityStepModel::Event e) { modelEvent(e); });

  auto* layout = new QVBoxLayout(this);
  // Room under the control, which would otherwise touch the window's step marks.
  layout->setContentsMargins(0, 0, 0, kControlBottomMargin);
  layout->setSpacing(24);
  layout->addStretch();
  dot_ = new Dot(dotOpacity_, this);
  layout->addWidget(dot_, 0, Qt::AlignHCenter);

  // The texts and the control each cross-fade as a whole when the step's state changes.
  textBlock_ = new QWidget(this);
  textBlock_->setObjectName("textBlock");
  auto* texts = new QVBoxLayout(textBlock_);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(10);
  title_ =
      new StepText(kTitle, {Theme::systemFont(20, QFont::DemiBold), Theme::white(0.9)}, textBlock_);
  title_->setObjectName("title");
  message_ =
      new StepText(kExplanation, {Theme::systemFont(12), Theme::white(0.4), 3, 340}, textBlock_);
  message_->setObjectName("message");
  note_ = new StepText(kNote, {Theme::systemFont(10), Theme::white(0.2), 2, 300}, textBlock_);
  note_->setObjectName("note");
  texts->addWidget(title_, 0, Qt::AlignHCenter);
  texts->addWidget(message_, 0, Qt::AlignHCenter);
  auto* noteRow = new QVBoxLayout;
  noteRow->setContentsMargins(0, 4, 0, 0);
  noteRow->addWidget(note_, 0, Qt::AlignHCenter);
  texts->addLayout(noteRow);
  layout->addWidget(textBlock_, 0, Qt::AlignHCenter);
  layout->addStretch();

  controlBox_ = new QWidget(this);
  controlBox_->setObjectName("controlBox");
  auto* controls = new QVBoxLayout(controlBox_);
  controls->setContentsMargins(0, 0, 0, 0);
  restartSpinner_ = new Kit::Spinner(clock, mainQueue, Theme::white(0.3), controlBox_);
  restartSpinner_->setObjectName("restartSpinner");
  continueButton_ = new Kit::PlainButton("Continue", continueLook(), controlBox_);
  continueButton_->setObjectName("continueButton");
  // Continue does nothing when no onAlreadyGranted action was given.
  connect(continueButton_, &QAbstractButton::clicked, this, [this] {
    if (onAlreadyGranted_) onAlreadyGranted_();
  });
  grantButton_ = new Kit::PlainButton("Grant Access", grantLook(), controlBox_);
  grantButton_->setObjectName("grantButton");
  waitingSpinner_ = new Kit::Spinner(clock, mainQueue, Theme::white(0.5));
  grantButton_->setLeadingWidget(waitingSpinner_);
  connect(grantButton_, &QAbstractButton::clicked, this, [this] { grantPermissions(); });
  // Starts empty; refresh() fills it from the untrusted reason when there is one.
  advice_ = new StepText({}, {Theme::systemFont(10), Theme::white(0.5), 2, 400}, controlBox_);
  advice_->setObjectName("untrustedAdvice");
  controls->setSpacing(12);
  for (QWidget* control :
       std::initializer_list<QWidget*>{restartSpinner_, continueButton_, grantButton_, advice_}) {
    controls->addWidget(control, 0, Qt::AlignHCenter);
  }
  layout->addWidget(controlBox_, 0, Qt::AlignHCenter);
  // The fades are made last because refresh(), called next, starts them on the widgets built
  // above.
  textFade_ = std::make_unique<Kit::ContentFade>(*textBlock_, clock, mainQueue);
  controlFade_ = std::make_unique<Kit::ContentFade>(*controlBox_, clock, mainQueue);
  refresh();
}

PermissionsStepView::~PermissionsStepView() {
  // Cancels the model subscription so no event reaches this step after it is gone.
  if (subscription_) subscription_->cancel();
}

PermissionsStepView::DisplayState PermissionsStepView::displayState() const {
  // Restarting wins over granted and granted over polling: a step that was polling when a showing
  // found trust shows granted, not "Waiting...".
  if (isRestarting_) return DisplayState::restarting;
  if (accessibilityGranted_) return DisplayState::granted;
  if (isPolling_) return DisplayState::polling;
  return DisplayState::notGranted;
}

void PermissionsStepView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A restart under way is kept as it is, so a fresh trust check cannot clear the granted flag the
  // restart set.
  if (isRestarting_) return;
  // Trust is read on every showing, so a grant made outside the app between showings appears as
  // granted with Continue.
  accessibilityGranted_ = model_.isProcessTrusted();
  readUntrustedReason();
  refresh();
}

void PermissionsStepView::grantPermissions() {
  permissionService_.requestAccessibility();
  isPolling_ = true;
  model_.startPolling();
  // The untrusted reason is read again so the advice matches the desktop at the time of the press.
  readUntrustedReason();
  refresh();
}

void PermissionsStepView::readUntrustedReason() {
  // Cleared first and left empty while trusted, so no advice from an earlier, untrusted reading
  // survives a grant.
  untrustedReason_.reset();
  if (!accessibilityGranted_) untrustedReason_ = model_.untrustedReason();
}

QString PermissionsStepView::advice(const platform::UntrustedReason& reason) {
  return QString::fromStdString(untrustedAdvice(reason));
}

void PermissionsStepView::modelEvent(AccessibilityStepModel::Event event) {
  switch (event) {
    case AccessibilityStepModel::Event::restarting:
      // The poll has seen trust: polling ends and the restart view replaces "Waiting...".
      accessibilityGranted_ = true;
      isPolling_ = false;
      isRestarting_ = true;
      break;
    case AccessibilityStepModel::Event::relaunchFailed:
      // The relaunch did not happen, so the step falls back to granted with Continue, which calls
      // onAlreadyGranted.
      isRestarting_ = false;
      accessibilityGranted_ = true;
      break;
  }
  refresh();
}

double PermissionsStepView::textOpacity() const {
  return textFade_->progress();
}

double PermissionsStepView::controlOpacity() const {
  return controlFade_->progress();
}

void PermissionsStepView::refresh() {
  const DisplayState state = displayState();
  const double dot = accessibilityGranted_ ? kBrightDot : kDimDot;
  // Springs only when the target moves: going trusted aims at 0.8 once, and later refreshes with
  // the same target leave the running spring alone.
  if (dotOpacity_.target() != dot) {
    dotOpacity_.animate(dot, Theme::spring);
    ticker_.start();
  }
  // A change of granted or restarting animates the whole stack on the spring: the dot
  // above, the swap of texts and control here. Polling alone swaps at once.
  const std::pair<bool, bool> shown{accessibilityGranted_, isRestarting_};
  // For example (false, false) to (true, true) on a restart event starts both fades, and a later
  // relaunchFailed gives (true, false) and fades again.
  if (shown != lastShown_) {
    lastShown_ = shown;
    textFade_->begin(Kit::Animation::sprung());
    controlFade_->begin(Kit::Animation::sprung());
  }
  title_->setText(state == DisplayState::restarting ? kRestartingTitle : kTitle);
  switch (state) {
    case DisplayState::restarting:
      message_->setText(kRestartingMessage);
      break;
    case DisplayState::granted:
      message_->setText(kGrantedMessage);
      break;
    case DisplayState::polling:
    case DisplayState::notGranted:
      message_->setText(kExplanation);
      break;
  }
  // The note, the grant button and the advice belong to the two untrusted states; restarting shows
  // only the restart spinner and granted only Continue.
  note_->setVisible(state == DisplayState::polling || state == DisplayState::notGranted);
  restartSpinner_->setVisible(state == DisplayState::restarting);
  continueButton_->setVisible(state == DisplayState::granted);
  grantButton_->setVisible(state == DisplayState::polling || state == DisplayState::notGranted);
  grantButton_->setText(state == DisplayState::polling ? "Waiting..." : "Grant Access");
  waitingSpinner_->setVisible(state == DisplayState::polling);
  const bool untrusted = state == DisplayState::polling || state == DisplayState::notGranted;
  // Advice shows only while untrusted and only when the desktop gave a reason; otherwise the text
  // is cleared as well as hidden.
  advice_->setText(untrusted && untrustedReason_ ? advice(*untrustedReason_) : QString());
  advice_->setVisible(untrusted && untrustedReason_);
}

}  // namespace dictello
