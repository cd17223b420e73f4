#include "app/Views/Kit/CrossFade.hpp"

#include <QGraphicsOpacityEffect>
#include <QPainter>

#include <algorithm>

namespace dictello::Kit {

CrossFade::CrossFade(const platform::Clock& clock, platform::MainQueue& mainQueue, QWidget* parent)
    : QWidget(parent), progress_(clock, mainQueue, 1.0), ticker_(mainQueue, [this] { frame(); }) {}

CrossFade::~CrossFade() { ticker_.stop(); }

double CrossFade::progress() const { return std::clamp(progress_.value(), 0.0, 1.0); }

QPointF CrossFade::incomingOffset(double) const { return {}; }
QPointF CrossFade::outgoingOffset(double) const { return {}; }

void CrossFade::setWidget(QWidget* widget, std::optional<Animation> animation) {
  QWidget* old = current_;
  if (old == widget) return;
  if (old && animation && old->isVisible()) {
    ghost_ = old->grab();
  } else {
    ghost_.reset();
  }
  if (old) {
    old->hide();
    old->deleteLater();
  }
  current_ = widget;
  if (widget) {
    widget->setParent(this);
    widget->setGeometry(rect());
    widget->show();
  }
  if (!animation || (!ghost_ && !widget)) {
    progress_.set(1.0);
    endTransition();
    return;
  }
  if (widget) {
    effect_ = new QGraphicsOpacityEffect(widget);
    effect_->setOpacity(0.0);
    widget->setGraphicsEffect(effect_);  // the widget owns the effect
  }
  progress_.set(0.0);
  progress_.animate(1.0, *animation, [this](bool finished) {
    if (finished) endTransition();
  });
  ticker_.start();
  frame();
}

void CrossFade::frame() {
  const double p = progress();
  if (current_) {
    current_->setGeometry(rect().translated(incomingOffset(p).toPoint()));
    if (effect_) effect_->setOpacity(p);
  }
  update();
  if (!progress_.isAnimating()) endTransition();
}

void CrossFade::endTransition() {
  ticker_.stop();
  ghost_.reset();
  if (current_) {
    current_->setGraphicsEffect(nullptr);  // deletes the effect
    current_->setGeometry(rect());
  }
  effect_ = nullptr;
  update();
}

void CrossFade::paintEvent(QPaintEvent*) {
  if (!ghost_) return;
  const double p = progress();
  QPainter painter(this);
  painter.setOpacity(1.0 - p);
  painter.drawPixmap(outgoingOffset(p), *ghost_);
}

void CrossFade::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (current_) current_->setGeometry(rect().translated(incomingOffset(progress()).toPoint()));
}

QPointF SlideTransition::incomingOffset(double progress) const {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  return QPointF((rtl ? -1 : 1) * (1.0 - progress) * width(), 0);
}

QPointF SlideTransition::outgoingOffset(double progress) const {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  return QPointF((rtl ? 1 : -1) * progress * width(), 0);
}

}  // namespace dictello::Kit
