/*
 * Swaps the shown page and animates the change. setWidget grabs a picture of the old page, deletes
 * the old page, collapses the holder around the new page and runs progress_ from 0 to 1. While
 * that runs, ticker_ calls frame on each tick: frame moves the live page by incomingOffset and
 * asks for a repaint, and paintEvent blends the picture with the live page. endTransition restores
 * the plain layout. It runs either from the animation's completion callback or when frame finds
 * the animation has stopped. Mouse events that land on the container during a change are sent on
 * to the page drawn beneath them.
 */
#include "app/Views/Kit/CrossFade.hpp"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace dictello::Kit {

// progress_ starts at 1, so a container that has never changed pages reports a finished change.
// The ticker's callback is frame.
CrossFade::CrossFade(const platform::Clock& clock, platform::MainQueue& mainQueue, QWidget* parent)
    : QWidget(parent),
      holder_(new QWidget(this)),
      progress_(clock, mainQueue, 1.0),
      ticker_(mainQueue, [this] { frame(); }) {
  holder_->setObjectName(QStringLiteral("crossFadeHolder"));
}

CrossFade::~CrossFade() {
  ticker_.stop();
}

// The clamp keeps the opacities and offsets that are derived from this value within 0 to 1.
double CrossFade::progress() const {
  return std::clamp(progress_.value(), 0.0, 1.0);
}

// The plain fade places the incoming page and the outgoing picture at the container's origin;
// subclasses override these to add motion.
QPointF CrossFade::incomingOffset(double) const {
  return {};
}
QPointF CrossFade::outgoingOffset(double) const {
  return {};
}

void CrossFade::setWidget(QWidget* widget, std::optional<Animation> animation) {
  QWidget* old = current_;
  // Setting the current widget again does nothing. Without this check, the widget would be hidden
  // and deleted as the old one and then shown as the new one.
  if (old == widget) return;
  // A picture is taken only for an animated change away from a visible page; otherwise there is
  // nothing to fade out.
  if (old && animation && old->isVisible()) {
    ghost_ = old->grab();
  } else {
    ghost_.reset();
  }
  if (old) {
    old->hide();
    // Deletion is deferred, so the old page is not destroyed while one of its own events may still
    // be on the stack.
    old->deleteLater();
  }
  current_ = widget;
  // A change is animated only when there is something to draw. With no old picture and a null
  // widget, the swap is immediate even if an animation was asked for.
  const bool animated = animation && (ghost_ || widget);
  // The new page stays shown (its own animations run from now, as on screen) but out of
  // sight until the change ends; paintEvent draws it meanwhile.
  changing_ = animated;
  // An empty holder keeps the live page off screen, while paintEvent draws it at its current
  // opacity.
  holder_->setGeometry(animated ? QRect() : rect());
  if (widget) {
    widget->setParent(holder_);
    widget->setGeometry(rect());
    widget->show();
  }
  // The immediate path still ends through endTransition, so the ticker, the picture and the
  // geometries end up as they would after an animation.
  if (!animated) {
    progress_.set(1.0);
    endTransition();
    return;
  }
  progress_.set(0.0);
  // Only a finished animation ends the change here. If the callback reports false, frame's
  // isAnimating check ends the change instead.
  progress_.animate(1.0, *animation, [this](bool finished) {
    if (finished) endTransition();
  });
  ticker_.start();
  // The first frame is drawn at once rather than one tick later, so the page is placed at its
  // starting offset immediately.
  frame();
}

void CrossFade::frame() {
  const double p = progress();
  // The offset position set here is what paintEvent renders at and what handOn hit-tests against.
  if (current_) current_->setGeometry(rect().translated(incomingOffset(p).toPoint()));
  update();
  if (!progress_.isAnimating()) endTransition();
}

void CrossFade::endTransition() {
  ticker_.stop();
  changing_ = false;
  ghost_.reset();
  holder_->setGeometry(rect());
  if (current_) current_->setGeometry(rect());
  update();
}

// Outside a change the page paints itself through the full-size holder, so the container paints
// nothing.
void CrossFade::paintEvent(QPaintEvent*) {
  if (!isTransitioning()) return;
  const double p = progress();
  QPainter painter(this);
  if (ghost_) {
    // The opacities are complementary. At p = 0.25 the picture is drawn at 0.75 and the page at
    // 0.25.
    painter.setOpacity(1.0 - p);
    painter.drawPixmap(outgoingOffset(p), *ghost_);
  }
  if (current_ && p > 0) {
    painter.setOpacity(p);
    // render draws the page even though its collapsed holder hides it on screen.
    current_->render(&painter, current_->pos());
  }
}

void CrossFade::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // During a change the holder stays collapsed; only the page's offset follows the new size.
  if (!isTransitioning()) holder_->setGeometry(rect());
  if (current_) current_->setGeometry(rect().translated(incomingOffset(progress()).toPoint()));
}

void CrossFade::mousePressEvent(QMouseEvent* event) {
  handOn(event);
}
void CrossFade::mouseReleaseEvent(QMouseEvent* event) {
  handOn(event);
}
void CrossFade::mouseDoubleClickEvent(QMouseEvent* event) {
  handOn(event);
}
void CrossFade::mouseMoveEvent(QMouseEvent* event) {
  handOn(event);
}

void CrossFade::handOn(QMouseEvent* event) {
  const bool press =
      event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
  // What the page leaves unhandled comes back up through this container: let it go on
  // to the parent, as it would have without the hand-on.
  QWidget* target = press ? nullptr : pressed_.data();
  // handingOn_ is true while an event the page ignored bubbles back up to this container. That
  // event is then ignored here too, so it reaches the parent instead of being sent again.
  if (!handingOn_ && !target && isTransitioning() && current_) {
    const QPoint inPage = event->position().toPoint() - current_->pos();
    if (current_->rect().contains(inPage)) {
      target = current_->childAt(inPage);
      if (!target) target = current_;
    }
  }
  if (handingOn_ || !target) {
    event->ignore();
    return;
  }
  if (press && (target->focusPolicy() & Qt::ClickFocus)) target->setFocus(Qt::MouseFocusReason);
  // The position is mapped into the target's coordinates. The scene and global positions stay as
  // they were.
  QMouseEvent handed(event->type(), target->mapFrom(this, event->position()),
                     event->scenePosition(), event->globalPosition(), event->button(),
                     event->buttons(), event->modifiers(), event->pointingDevice());
  handingOn_ = true;
  QCoreApplication::sendEvent(target, &handed);
  handingOn_ = false;
  if (press) pressed_ = target;
  // pressed_ keeps receiving moves and releases until no button is held.
  if (event->buttons() == Qt::NoButton) pressed_ = nullptr;
  event->accept();  // what the page left has gone on to the parents already
}

QPointF SlideTransition::incomingOffset(double progress) const {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The page starts one width away and ends at 0. For example, with width 400 and p = 0.25 the
  // offset is 300, or -300 when the layout runs right to left.
  return QPointF((rtl ? -1 : 1) * (1.0 - progress) * width(), 0);
}

QPointF SlideTransition::outgoingOffset(double progress) const {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The picture moves from 0 to a full width towards the leading edge. At p = 0.25 and width 400
  // it is at -100.
  return QPointF((rtl ? 1 : -1) * progress * width(), 0);
}

}  // namespace dictello::Kit
