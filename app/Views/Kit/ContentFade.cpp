/*
 * Runs the cross-fade with two layers driven by one animated progress: a Picture sibling painted
 * from a grab of the target at 1 minus progress, and an opacity effect on the target at progress.
 * Each tick copies progress into both layers and calls end once the animation stops.
 */
#include "app/Views/Kit/ContentFade.hpp"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace dictello::Kit {

// The widget's picture from before the change, over the widget's old place.
class ContentFade::Picture : public QWidget {
 public:
  Picture(QPixmap pixmap, const ContentFade& fade, QWidget* parent)
      : QWidget(parent), pixmap_(std::move(pixmap)), fade_(fade) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(1.0 - fade_.progress());
    painter.drawPixmap(0, 0, pixmap_);
  }

 private:
  QPixmap pixmap_;
  // Read on every paint; the fade deletes the picture in end and in its destructor, before the
  // fade itself is gone.
  const ContentFade& fade_;
};

ContentFade::ContentFade(QWidget& target, const platform::Clock& clock,
                         platform::MainQueue& mainQueue)
    : target_(&target), progress_(clock, mainQueue, 1.0), ticker_(mainQueue, [this] { frame(); }) {}

ContentFade::~ContentFade() {
  ticker_.stop();
  delete picture_.data();
}

double ContentFade::progress() const {
  return std::clamp(progress_.value(), 0.0, 1.0);
}

void ContentFade::begin(const Animation& animation) {
  end();
  // A widget that is hidden or has no parent gets no fade and stays at full opacity, because end
  // has already removed any effect.
  if (!target_ || !target_->parentWidget() || !target_->isVisible()) return;
  picture_ = new Picture(target_->grab(), *this, target_->parentWidget());
  picture_->setGeometry(target_->geometry());
  picture_->show();
  picture_->raise();
  effect_ = new QGraphicsOpacityEffect(target_);
  effect_->setOpacity(0.0);
  target_->setGraphicsEffect(effect_);  // the widget owns the effect
  progress_.set(0.0);
  progress_.animate(1.0, animation, [this](bool finished) {
    if (finished) end();
  });
  ticker_.start();
}

void ContentFade::frame() {
  if (effect_) effect_->setOpacity(progress());
  if (picture_) picture_->update();
  if (!progress_.isAnimating()) end();
}

void ContentFade::end() {
  ticker_.stop();
  // An early end, as from begin, jumps to 1, so the old completion hears finished = false and does
  // not call end again.
  if (progress_.isAnimating()) progress_.set(1.0);
  delete picture_.data();
  if (target_ && effect_) target_->setGraphicsEffect(nullptr);  // deletes the effect
  effect_ = nullptr;
}

}  // namespace dictello::Kit
