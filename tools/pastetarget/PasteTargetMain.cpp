// paste-target [--at X,Y] [--title TITLE] [--paste-late MS] TEXTFILE: shows a window titled
// TITLE ("Paste target" by default) with one text field, and writes the field's text to
// TEXTFILE (replaced whole) whenever it changes. The window asks for the focus once, as an
// ordinary application does when it starts, and never takes it back by itself. With
// --paste-late, the field reads the clipboard for a paste MS milliseconds after its key
// stroke, as a busy application does.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

// Takes the field's paste strokes and pastes what the clipboard holds `delayMs` later.
class LatePaste final : public QObject {
 public:
  LatePaste(QLineEdit* field, int delayMs) : QObject(field), field_(field), delayMs_(delayMs) {
    field->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != field_ || event->type() != QEvent::KeyPress ||
        !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
      return false;
    }
    QTimer::singleShot(delayMs_, field_,
                       [field = field_] { field->insert(QApplication::clipboard()->text()); });
    return true;
  }

 private:
  QLineEdit* field_;
  int delayMs_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList arguments = app.arguments().mid(1);
  QPoint at(40, 80);
  QString title = QStringLiteral("Paste target");
  int pasteLateMs = -1;
  while (arguments.size() >= 2 && arguments[0].startsWith("--")) {
    if (arguments[0] == "--at") {
      const QStringList xy = arguments[1].split(',');
      if (xy.size() == 2) at = QPoint(xy[0].toInt(), xy[1].toInt());
    } else if (arguments[0] == "--title") {
      title = arguments[1];
    } else if (arguments[0] == "--paste-late") {
      pasteLateMs = arguments[1].toInt();
    } else {
      break;
    }
    arguments = arguments.mid(2);
  }
  if (arguments.size() != 1) {
    std::fprintf(stderr,
                 "usage: paste-target [--at X,Y] [--title TITLE] [--paste-late MS] TEXTFILE\n");
    return 2;
  }
  const QString textFile = arguments[0];
  auto write = [textFile](const QString& text) {
    QSaveFile file(textFile);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(text.toUtf8());
    file.commit();
  };

  QWidget window;
  window.setWindowTitle(title);
  auto* field = new QLineEdit(&window);
  field->setMinimumWidth(360);
  (new QVBoxLayout(&window))->addWidget(field);
  QObject::connect(field, &QLineEdit::textChanged, write);
  if (pasteLateMs >= 0) new LatePaste(field, pasteLateMs);
  write(QString());
  window.move(at);
  window.show();
  window.activateWindow();
  field->setFocus();
  return app.exec();
}
