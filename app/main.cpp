// Dictello: hold the hotkey, speak, release; the text lands at the cursor.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Theme/Theme.hpp"

#include <QApplication>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A descriptor 0 to 2 that was closed at start would be reused by the next open(), and log
// lines meant for standard error would land in that file: give each one /dev/null instead.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", O_RDWR);
      if (opened > 2) close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  // A reader that goes away is an error to handle where it happens, not a reason to stop.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Dictello");
  QApplication::setQuitOnLastWindowClosed(false);
  dictello::Theme::applyApplicationLook(application);

  dictello::KorvaneSpeechEngine engine;
  dictello::LinuxDesktop desktop;
  dictello::DictelloApp app(desktop.services(), engine);
  app.start();
  return QApplication::exec();
}
