/*
 * Implements the application object over Qt Widgets. A CloseWatch event filter installed on the
 * QApplication passes close events of real application windows to the registered handlers and
 * never consumes them. The window list and activation work from QApplication's top-level widgets,
 * filtered by isApplicationWindow. A relaunch starts the same executable with the same arguments,
 * plus the given environment variables, as a detached process.
 */
#include "platform/desktop/qt/QtApplication.hpp"

#include "platform/base/Error.hpp"
#include "platform/desktop/OnceCancellable.hpp"
#include "platform/desktop/qt/QtWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QProcess>
#include <QScreen>
#include <QUrl>
#include <QWidget>

#include <cstdint>

namespace platform {
namespace {

// Popups (menus), tooltips, the desktop and splash screens are excluded; any other top-level
// widget counts as a window.
bool isApplicationWindow(const QWidget* widget) {
  if (!widget || !widget->isWindow()) return false;
  const Qt::WindowType type = widget->windowType();
  return type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop &&
         type != Qt::SplashScreen;
}

}  // namespace

// Sees every close event of the application's windows before the window handles it.
struct QtApplication::CloseWatch final : QObject {
  struct Entry {
    std::uint64_t id;
    std::function<void(Window&)> handler;
  };
  std::vector<Entry> entries;
  std::uint64_t nextId = 0;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (isApplicationWindow(widget)) {
        QtWindow window(widget);
        // Handlers run on a copy of the list, so a handler that cancels its own or another token
        // during the call does not disturb the loop.
        const auto snapshot = entries;
        for (const auto& entry : snapshot) {
          try {
            entry.handler(window);
          } catch (...) {
            // A handler's failure must not stop the close.
          }
        }
      }
    }
    // Returning false lets the window handle the close as usual.
    return false;
  }
};

QtApplication::QtApplication() : closeWatch_(std::make_unique<CloseWatch>()) {
  // A filter on qApp sees the events of every object in the application.
  qApp->installEventFilter(closeWatch_.get());
}

QtApplication::~QtApplication() {
  if (qApp) qApp->removeEventFilter(closeWatch_.get());
}

void QtApplication::activateIgnoringOtherApps() {
  QWidget* target = QApplication::activeWindow();
  // With no active window, it falls back to the first visible application window; with none at
  // all, nothing happens.
  if (!target) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (isApplicationWindow(widget) && widget->isVisible()) {
        target = widget;
        break;
      }
    }
  }
  if (!target) return;
  target->raise();
  target->activateWindow();
}

std::vector<std::shared_ptr<Window>> QtApplication::windows() {
  std::vector<std::shared_ptr<Window>> list;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (isApplicationWindow(widget)) list.push_back(std::make_shared<QtWindow>(widget));
  }
  return list;
}

CancelToken QtApplication::onWindowWillClose(std::function<void(Window&)> handler) {
  CloseWatch* watch = closeWatch_.get();
  // Ids only increase, so cancelling removes exactly one entry even after other entries have been
  // removed.
  const std::uint64_t id = watch->nextId++;
  watch->entries.push_back({id, std::move(handler)});
  // The QPointer becomes null when the CloseWatch is destroyed, so a cancel after the
  // QtApplication is gone does nothing.
  QPointer<QObject> alive(watch);
  return OnceCancellable::make([watch, alive, id] {
    if (!alive) return;
    std::erase_if(watch->entries, [id](const CloseWatch::Entry& e) { return e.id == id; });
  });
}

std::optional<Rect> QtApplication::mainScreenVisibleFrame() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const QRect r = screen->availableGeometry();
  return Rect{static_cast<double>(r.x()), static_cast<double>(r.y()),
              static_cast<double>(r.width()), static_cast<double>(r.height())};
}

void QtApplication::openNewInstance(const std::map<std::string, std::string>& environment) {
  const QString program = QCoreApplication::applicationFilePath();
  QProcess process;
  process.setProgram(program);
  // mid(1) drops the program name, which arguments() lists first.
  process.setArguments(QCoreApplication::arguments().mid(1));
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : environment) {
    // Given variables replace inherited ones of the same name.
    variables.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
  process.setProcessEnvironment(variables);
  if (!process.startDetached()) {
    throw Error("Application", 1, "Could not start a new instance of " + program.toStdString());
  }
}

bool QtApplication::openURL(std::string_view url) {
  return QDesktopServices::openUrl(
      QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))));
}

void QtApplication::terminate() {
  // Queued so that quit runs at the event loop's next turn instead of inside the current call.
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace platform
