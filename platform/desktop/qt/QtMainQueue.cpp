#include "platform/desktop/qt/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>

namespace platform {
namespace {

void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // Nothing may escape into the event loop; the work reports its own failures.
  }
}

class Flag final : public Cancellable {
 public:
  void cancel() override { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

int toMilliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ms = std::ceil(seconds * 1000.0);
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

}  // namespace

struct QtMainQueue::Context {
  QObject object;  // lives on the main thread; parent of every timer
  QThread* thread = nullptr;

  // Runs f on the main thread: at once when already there, else at its next turn.
  void onMain(std::function<void()> f) {
    if (QThread::currentThread() == thread) {
      f();
    } else {
      QMetaObject::invokeMethod(&object, std::move(f), Qt::QueuedConnection);
    }
  }
};

QtMainQueue::QtMainQueue() : context_(std::make_unique<Context>()) {
  context_->thread = QThread::currentThread();
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> work) {
  QMetaObject::invokeMethod(
      &context_->object, [work = std::move(work)] { runGuarded(work); }, Qt::QueuedConnection);
}

CancelToken QtMainQueue::asyncAfter(double seconds, std::function<void()> work) {
  auto flag = std::make_shared<Flag>();
  const int ms = toMilliseconds(seconds);
  QObject* parent = &context_->object;
  context_->onMain([parent, ms, flag, work = std::move(work)]() mutable {
    auto* timer = new QTimer(parent);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, flag, work] {
      timer->deleteLater();
      if (!flag->cancelled()) runGuarded(work);
    });
    timer->start(ms);
  });
  return flag;
}

CancelToken QtMainQueue::every(double intervalSeconds, std::function<void()> tick) {
  auto flag = std::make_shared<Flag>();
  const int ms = std::max(toMilliseconds(intervalSeconds), 1);
  QObject* parent = &context_->object;
  context_->onMain([parent, ms, flag, tick = std::move(tick)]() mutable {
    auto* timer = new QTimer(parent);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, flag, tick] {
      if (!flag->cancelled()) runGuarded(tick);
      if (flag->cancelled()) {
        timer->stop();
        timer->deleteLater();
      }
    });
    timer->start(ms);
  });
  return flag;
}

bool QtMainQueue::onMainThread() const {
  return QThread::currentThread() == context_->thread;
}

}  // namespace platform
