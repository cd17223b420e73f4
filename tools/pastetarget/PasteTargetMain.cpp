// paste-target [--at X,Y] [--title TITLE] TEXTFILE: shows a window titled TITLE ("Paste
// target" by default) with one text field, and writes the field's text to TEXTFILE (replaced whole)
// whenever it changes. The window asks for the focus once, as an ordinary application does when it
// starts, and never takes it back by itself.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList arguments = app.arguments().mid(1);
  QPoint at(40, 80);
  QString title = QStringLiteral("Paste target");
  while (arguments.size() >= 2 && (arguments[0] == "--at" || arguments[0] == "--title")) {
    if (arguments[0] == "--title") {
      title = arguments[1];
    } else {
      const QStringList xy = arguments[1].split(',');
      if (xy.size() == 2) at = QPoint(xy[0].toInt(), xy[1].toInt());
    }
    arguments = arguments.mid(2);
  }
  if (arguments.size() != 1) {
    std::fprintf(stderr, "usage: paste-target [--at X,Y] [--title TITLE] TEXTFILE\n");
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
  write(QString());
  window.move(at);
  window.show();
  window.activateWindow();
  field->setFocus();
  return app.exec();
}
