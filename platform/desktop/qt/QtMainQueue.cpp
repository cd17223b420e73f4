#include "platform/desktop/qt/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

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

// Work handed to the main thread waits in a queue of our own under a std::mutex; the posted
// event only says that one item is there. The hand-off is then ordered by that mutex, which
// a ThreadSanitizer build sees, and not only by the Qt event queue's own lock, which it
// does not (Qt is not instrumented).
struct QtMainQueue::Context {
  static inline const QEvent::Type kRunOne = static_cast<QEvent::Type>(QEvent::registerEventType());

  class Receiver final : public QObject {
   public:
    explicit Receiver(Context& context) : context_(context) {}
    bool event(QEvent* event) override {
      if (event->type() != kRunOne) return QObject::event(event);
      context_.runOne();
      return true;
    }

   private:
    Context& context_;
  };

  Receiver object{*this};  // lives on the main thread; parent of every timer
  QThread* thread = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> pending;

  // Runs f on the main thread at its next turn, in the order asked for.
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(f));
    }
    QCoreApplication::postEvent(&object, newRunOneEvent());
  }

  // The event is made here and read and freed by Qt on the main thread; Qt's hand-off is not
  // seen by a ThreadSanitizer build, so the event's allocation is kept out of its records
  // (the work itself is ordered by the mutex).
  static QEvent* newRunOneEvent() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    auto* event = new QEvent(kRunOne);
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    return event;
#else
    return new QEvent(kRunOne);
#endif
  }

  void runOne() {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) return;
      f = std::move(pending.front());
      pending.pop_front();
    }
    runGuarded(f);
  }

  // Runs f on the main thread: at once when already there, else at its next turn.
  void onMain(std::function<void()> f) {
    if (QThread::currentThread() == thread) {
      f();
    } else {
      post(std::move(f));
    }
  }
};

QtMainQueue::QtMainQueue() : context_(std::make_unique<Context>()) {
  context_->thread = QThread::currentThread();
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> work) {
  context_->post(std::move(work));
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
