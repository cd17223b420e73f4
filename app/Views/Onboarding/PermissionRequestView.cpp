/*
 * Builds the permission card as a centered column and keeps its bottom row in step with two flags:
 * the known status and whether a check loop is running. A press calls the request action and
 * starts a repeating check on the main queue. On each tick the status action is asked; a granted
 * answer ends that loop and springs the dot brighter while the button gives way to "GRANTED".
 * refresh() is the one place that sets the row's visibility and texts.
 */
#include "app/Views/Onboarding/PermissionRequestView.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Labels.hpp"
#include "app/Views/Kit/Painting.hpp"
#include "app/Views/Kit/PlainButton.hpp"
#include "app/Views/Kit/Spinner.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace dictello {

namespace {

QLabel* textLabel(const std::string& text, const QFont& font, const QColor& color, int wrapWidth,
                  const char* name, QWidget* parent) {
  return Kit::makeLabel(QString::fromStdString(text), font, color, name, parent, wrapWidth);
}

// The status dot, drawn at the brightness its card gives.
class StatusDot final : public QWidget {
 public:
  // Asks its opacity function at every paint, so the card only has to call update() for the dot to
  // follow the spring.
  StatusDot(std::function<double()> opacity, QWidget* parent)
      : QWidget(parent), opacity_(std::move(opacity)) {
    setObjectName(QStringLiteral("statusDot"));
    setFixedSize(8, 8);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::white(opacity_()));
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  std::function<double()> opacity_;
};

}  // namespace

// One press's check loop. The card's list holds it strongly and the timer's closure only weakly,
// so once the list drops a loop its remaining ticks return at once; running turns false when it
// ends.
struct PermissionRequestView::Loop {
  int ticks = 0;
  platform::CancelToken timer;
  bool running = true;
};

PermissionRequestView::PermissionRequestView(std::string title, std::string description,
                                             std::string detail,
                                             std::function<PermissionStatus()> checkPermission,
                                             std::function<void()> requestPermission,
                                             platform::Clock& clock, platform::MainQueue& mainQueue,
                                             QWidget* parent)
    : QWidget(parent),
      checkPermission_(std::move(checkPermission)),
      requestPermission_(std::move(requestPermission)),
      mainQueue_(mainQueue),
      grantedLook_(clock, mainQueue, 0),
      ticker_(mainQueue, [this] {
        // Repaints the dot each frame while the spring moves and stops the ticker once it settles,
        // so no frames run while the card is idle.
        dot_->update();
        if (!grantedLook_.isAnimating()) ticker_.stop();
      }) {
  setObjectName(QStringLiteral("permissionRequest"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(24);
  column->addStretch(1);
  dot_ = new StatusDot(
      [this] { return 0.15 + (0.8 - 0.15) * std::clamp(grantedLook_.value(), 0.0, 1.0); }, this);
  column->addWidget(dot_, 0, Qt::AlignHCenter);

  auto* texts = new QWidget(this);
  auto* textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(0, 0, 0, 0);
  textColumn->setSpacing(10);
  textColumn->addWidget(textLabel(title, Theme::systemFont(20, QFont::DemiBold), Theme::white(0.9),
                                  0, "permissionTitle", texts),
                        0, Qt::AlignHCenter);
  textColumn->addWidget(textLabel(description, Theme::systemFont(12), Theme::white(0.45), 300,
                                  "permissionDescription", texts),
                        0, Qt::AlignHCenter);
  textColumn->addWidget(
      textLabel(detail, Theme::systemFont(10), Theme::white(0.25), 260, "permissionDetail", texts),
      0, Qt::AlignHCenter);
  column->addWidget(texts, 0, Qt::AlignHCenter);
  column->addStretch(1);

  granted_ = textLabel("GRANTED", Kit::trackedFont(Theme::systemFont(10, QFont::Medium), 2),
                       Theme::white(0.4), 0, "grantedLabel", this);
  column->addWidget(granted_, 0, Qt::AlignHCenter);

  Kit::PlainButton::Look look = Kit::outlinedButtonLook();
  look.spacing = 6;
  button_ = new Kit::PlainButton(QStringLiteral("Grant Access"), look, this);
  button_->setObjectName(QStringLiteral("permissionButton"));
  spinner_ = new Kit::Spinner(clock, mainQueue, Theme::white(0.5));
  button_->setLeadingWidget(spinner_);
  connect(button_, &QAbstractButton::clicked, this, [this] { press(); });
  column->addWidget(button_, 0, Qt::AlignHCenter);
  refresh();
}

PermissionRequestView::~PermissionRequestView() {
  // Cancels every loop's timer, ended or not, so no tick calls into the card after it is gone.
  for (const auto& loop : loops_) {
    if (loop->timer) loop->timer->cancel();
  }
}

std::size_t PermissionRequestView::runningLoops() const {
  return static_cast<std::size_t>(
      std::count_if(loops_.begin(), loops_.end(), [](const auto& loop) { return loop->running; }));
}

void PermissionRequestView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Re-reads the status each time the card comes on screen, so a permission granted or denied
  // while it was hidden shows without a press.
  setStatus(checkPermission_());
}

void PermissionRequestView::press() {
  requestPermission_();
  // isChecking_ is set before refresh() so the spinner appears with this press; the end of any
  // loop clears it again.
  isChecking_ = true;
  startPolling();
  refresh();
}

void PermissionRequestView::startPolling() {
  auto loop = std::make_shared<Loop>();
  std::weak_ptr<Loop> weakLoop = loop;
  // The timer is cancelled with the card, so the tick never outlives `this`.
  loop->timer = mainQueue_.every(kCheckIntervalSeconds, [this, weakLoop] {
    auto loop = weakLoop.lock();
    if (!loop || !loop->running) return;
    // Ends this loop only: its flag, its timer and the card's checking flag, which turns the
    // spinner off.
    auto stop = [&] {
      loop->running = false;
      loop->timer->cancel();
      isChecking_ = false;
    };
    // A granted answer ends the loop before setStatus, so the refresh that follows hides the
    // button with the spinner already off.
    if (checkPermission_() == PermissionStatus::granted) {
      stop();
      setStatus(PermissionStatus::granted);
    }
    // Counts every tick, granted or not; with kMaximumTicks 20 a loop that never sees the grant
    // stops on its 21st tick, about 31.5 s after the press. The running test keeps stop() from
    // running twice after a grant.
    ++loop->ticks;
    if (loop->running && loop->ticks > kMaximumTicks) stop();
    refresh();
  });
  // Ended loops are dropped as new ones start, so the list stays small.
  std::erase_if(loops_, [](const auto& l) { return !l->running; });
  loops_.push_back(std::move(loop));
}

void PermissionRequestView::setStatus(PermissionStatus status) {
  const bool wasGranted = status_ == PermissionStatus::granted;
  status_ = status;
  const bool granted = status_ == PermissionStatus::granted;
  // Springs only when the granted side changes or the spring aims elsewhere: notDetermined to
  // denied keeps the dot dim and starts nothing, while granted to denied springs it back to 0.
  if (granted != wasGranted || grantedLook_.target() != (granted ? 1.0 : 0.0)) {
    grantedLook_.animate(granted ? 1.0 : 0.0, Theme::spring);
    ticker_.start();
  }
  refresh();
}

void PermissionRequestView::refresh() {
  const bool granted = status_ == PermissionStatus::granted;
  granted_->setVisible(granted);
  button_->setVisible(!granted);
  // A denied status relabels the same button; pressing it still runs the creator's request action.
  button_->setText(status_ == PermissionStatus::denied ? QStringLiteral("Open Settings")
                                                       : QStringLiteral("Grant Access"));
  // Touches the spinner and the button's row only when the spinner's visibility disagrees with
  // isChecking_, so a tick that changes nothing causes no new layout.
  if (spinner_->isHidden() == isChecking_) {
    spinner_->setVisible(isChecking_);
    button_->setLook(button_->look());  // places the row anew
  }
}

}  // namespace dictello
