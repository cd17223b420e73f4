// Dictello: hold the hotkey, speak, release; the text lands at the cursor.
#include "app/App/AppDelegate.hpp"
#include "app/App/LinuxDesktop.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TranscriptionService.hpp"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Dictello");
  QApplication::setQuitOnLastWindowClosed(false);

  dictello::KorvaneSpeechEngine engine;
  dictello::LinuxDesktop desktop;
  auto services = desktop.services();
  auto transcription = std::make_shared<dictello::TranscriptionService>(
      engine, services.userDefaults, services.clock);
  dictello::AppDelegate delegate(services, transcription);
  services.mainQueue.async([&delegate] { delegate.applicationDidFinishLaunching(); });
  return QApplication::exec();
}
