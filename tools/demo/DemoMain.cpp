// dictello-demo: the whole application on a private desktop session, for a person to see
// what it does without a display of their own. It serves a forged tone model set from the
// local hub double, starts Dictello with a store, settings and log in a temporary home
// folder, goes through the first launch (onboarding, the warm-up downloading the model, a
// try-it dictation, Get Started), then dictates a tone recording into a text field with
// Right Alt held through XTest and prints what was pasted. On the way it saves
// screenshots of every onboarding step, every warm-up panel, the overlay while listening,
// the tray's menu-bar window and every settings pane.
//
//   scripts/test-session build/tools/demo/dictello-demo [--shots <folder>]
//
// It injects keys into the display it runs on, so it refuses to run outside the private
// session that scripts/test-session starts. Exits 0 when the dictation was pasted as
// expected, 1 otherwise.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "app/Views/Onboarding/WarmupView.hpp"
#include "app/Views/Settings/SettingsView.hpp"
#include "platform/base/Environment.hpp"
#include "tools/demo/Screenshots.hpp"
#include "tools/desktopdrive/EventLoop.hpp"
#include "tools/desktopdrive/PulseTestSource.hpp"
#include "tools/desktopdrive/XTestKeyboard.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using desktopdrive::processEventsFor;
using desktopdrive::processEventsUntil;
using namespace dictello;
using dictellodemo::Screenshots;

constexpr std::uint32_t kSampleRate = 48000;
// Long enough for springs, fades and slides to come to rest before a screenshot.
constexpr double kSettleSeconds = 0.8;

void say(const std::string& line) {
  std::cout << "demo: " << line << std::endl;
}

// A step of the demo that did not happen.
struct DemoFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void require(bool held, const std::string& what) {
  if (!held) throw DemoFailure(what);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path makeTemporaryFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a folder under /tmp");
  return pattern;
}

// The enabled, visible button of that name under root, or nothing.
QAbstractButton* visibleButton(QWidget* root, const char* name) {
  for (auto* button : root->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
    if (button->isVisible() && button->isEnabled()) return button;
  }
  return nullptr;
}

QWidget* topLevel(const char* objectName) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(objectName) && widget->isVisible()) return widget;
  }
  return nullptr;
}

// Everything the demo makes outside the screenshot folder lives in one temporary home
// folder, removed at the end; the user's own store and settings are never touched.
class DemoHome {
 public:
  DemoHome() : path_(makeTemporaryFolder("dictello-demo-")) {}
  ~DemoHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  DemoHome(const DemoHome&) = delete;
  DemoHome& operator=(const DemoHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The engine's log lines and Qt's messages go to standard error; they would bury the
// demo's own lines, so they go to a file beside the screenshots instead.
void keepLogBesideScreenshots(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  dup2(fd, STDERR_FILENO);
  close(fd);
  say("the engine's log and Qt's messages: " + file.string());
}

struct Options {
  fs::path shots;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--shots" && i + 1 < argc) {
      options.shots = argv[++i];
    } else {
      throw std::invalid_argument("usage: dictello-demo [--shots <folder>] (unknown: " + argument +
                                  ")");
    }
  }
  if (options.shots.empty()) options.shots = makeTemporaryFolder("dictello-demo-shots-");
  return options;
}

// The application's environment: the temporary home, its data and settings folders, the
// hub double as the model hub, and nothing of the caller's proxies or hub tokens.
void useDemoEnvironment(const fs::path& home, const std::string& hubURL) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("REGISTRY_URL", hubURL.c_str(), 1);
  for (const char* name :
       {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
        "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

class Demo {
 public:
  Demo(const fs::path& home, Screenshots& shots) : home_(home), shots_(shots) {}

  void run() {
    serveToneSet();
    useDemoEnvironment(home_, hub_->baseURL());

    forge::SynthesisOptions rate;
    rate.sampleRate = kSampleRate;
    const auto schedule = forge::Schedule::parse("_:4 hel:4 _:3 lo:4 _:5 wor:4 _:3 ld:4 _:6");
    expected_ = tones_.expect(schedule).text;
    recording_ = tones_.synthesize(schedule, rate);
    keyboard_ = std::make_unique<desktopdrive::XTestKeyboard>();

    showPasteTarget();
    KorvaneSpeechEngine engine;
    // The capture source comes when the microphone panel asks for it, so that panel shows.
    sourceName_ = "dictello_demo_" + std::to_string(getpid());
    LinuxDesktop desktop({sourceName_, home_ / "config" / "Dictello" / "Dictello.conf"});
    DictelloApp app(desktop.services(), engine);
    app_ = &app;
    say("starting Dictello with its first launch (home folder " + home_.string() + ")");
    app.start();

    onboarding();
    dictateIntoField();
    menuBarWindow();
    settings();
    app_ = nullptr;
  }

  bool pastedAsExpected() const { return pasted_ == expected_; }

 private:
  void serveToneSet() {
    const fs::path hubRoot = home_ / "hub";
    const fs::path repository =
        hubRoot / AsrModelInfo(AsrModelInfo::v2).korvaneVersion().repo().remotePath();
    tones_.build().writeRepository(repository);
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(repository)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    hub_ = std::make_unique<hubdouble::HubDouble>(hubRoot);
    // About four seconds for the whole set, so the download can be watched.
    hub_->dripFile("*", std::max<std::int64_t>(4096, static_cast<std::int64_t>(bytes / 200)),
                   std::chrono::milliseconds(20));
    say("the hub double serves a forged tone set (" + std::to_string(bytes / 1024) + " KiB) at " +
        hub_->baseURL());
  }

  void showPasteTarget() {
    target_ = std::make_unique<QWidget>();
    target_->setWindowTitle("Paste target");
    auto* layout = new QVBoxLayout(target_.get());
    field_ = new QLineEdit(target_.get());
    field_->setPlaceholderText("Dictated text lands here");
    field_->setMinimumWidth(320);
    layout->addWidget(field_);
    target_->move(20, 20);
    target_->show();
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw DemoFailure(what + "\n--- application log ---\n" + readFile(home_ / ".dictello.log"));
  }

  void waitFor(const std::function<bool()>& condition, double seconds, const std::string& what) {
    if (!processEventsUntil(condition, seconds)) fail("gave up waiting: " + what);
  }

  void shot(const QString& name, std::initializer_list<const QWidget*> windows,
            std::initializer_list<QRect> extra = {}, int margin = 0) {
    shots_.save(name, windows, extra, margin);
    say("screenshot " + (shots_.folder() / (name.toStdString() + ".png")).string());
  }

  void onboarding() {
    QWidget* window = nullptr;
    waitFor([&] { return (window = app_->scenes().window("onboarding")) != nullptr; }, 20,
            "the onboarding window");
    auto* view = dynamic_cast<OnboardingView*>(window->findChild<QWidget*>("onboardingView"));
    require(view != nullptr, "the onboarding window holds no onboarding view");

    // Welcome, privacy and Accessibility (trusted on this display), each with Continue.
    const char* names[] = {"01-onboarding-welcome", "02-onboarding-privacy",
                           "03-onboarding-accessibility"};
    for (int step = 0; step < 3; ++step) {
      waitFor([&] { return view->currentStep() == step && !view->isTransitioning(); }, 20,
              "onboarding step " + std::to_string(step + 1));
      processEventsFor(kSettleSeconds);
      shot(names[step], {window});
      QAbstractButton* next = nullptr;
      waitFor([&] { return (next = visibleButton(window, "continueButton")) != nullptr; }, 20,
              "Continue on onboarding step " + std::to_string(step + 1));
      next->click();
    }

    WarmupView* warmup = nullptr;
    waitFor(
        [&] {
          warmup = dynamic_cast<WarmupView*>(window->findChild<QWidget*>("warmup"));
          return warmup != nullptr && warmup->isVisible() && !view->isTransitioning();
        },
        20, "the warm-up step");
    processEventsFor(kSettleSeconds);
    require(warmup->panel() == Warmup::Panel::microphone,
            "the warm-up did not start at the microphone");
    shot("04-warmup-microphone", {window});
    // Access is authorised where a capture source exists, so Allow succeeds once it does.
    source_ = desktopdrive::PulseTestSource::fed(kSampleRate, sourceName_);
    waitFor(
        [&] {
          if (auto* allow = visibleButton(warmup, "allowMicrophoneButton")) allow->click();
          return warmup->panel() == Warmup::Panel::modelChoice;
        },
        10, "the model choice");
    processEventsFor(kSettleSeconds);
    shot("05-warmup-model-choice", {window});

    QAbstractButton* download = visibleButton(warmup, "downloadButton");
    require(download != nullptr, "the model choice has no Download button");
    download->click();
    say("downloading " + warmup->selectedModel().displayName() + " from the hub double");
    waitFor([&] { return warmup->downloadProgress() >= 0.2 || warmup->modelReady(); }, 60,
            "a fifth of the download");
    shot("06-warmup-preparation", {window});
    say("status: " + warmup->statusText() + ", " + percentText(*warmup));
    waitFor([&] { return warmup->modelReady(); }, 120, "the model to be ready");
    if (warmup->failure()) fail("the preparation failed: " + *warmup->failure());
    waitFor([&] { return warmup->panel() == Warmup::Panel::tryIt; }, 10, "the try-it panel");
    say("the model is ready; trying it in the practice box");

    // In try-it mode the dictation goes into the practice box, not into the focused field.
    focusField();
    dictate();
    auto* box = warmup->findChild<QPlainTextEdit*>("practiceBox");
    require(box != nullptr, "the try-it panel has no practice box");
    waitFor([&] { return !box->toPlainText().isEmpty(); }, 60, "the practice box to be filled");
    say("practice box: \"" + box->toPlainText().toStdString() + "\"");
    processEventsFor(kSettleSeconds);
    shot("07-warmup-try-it", {window});

    QAbstractButton* getStarted = visibleButton(warmup, "getStartedButton");
    require(getStarted != nullptr, "the try-it panel has no Get Started button");
    getStarted->click();
    waitFor([&] { return app_->scenes().window("onboarding") == nullptr; }, 10,
            "the onboarding window to close");
    require(app_->appState().isOnboardingComplete(), "onboarding is not recorded as complete");
    say("Get Started: onboarding is complete");
  }

  static std::string percentText(const WarmupView& warmup) {
    auto* label = warmup.findChild<QLabel*>("percentLabel");
    return label != nullptr ? label->text().toStdString() : std::string("no percentage");
  }

  void focusField() {
    target_->activateWindow();
    target_->raise();
    field_->setFocus();
    waitFor([&] { return QApplication::focusWidget() == field_; }, 10, "the text field's focus");
  }

  // Holds Right Alt while the recording plays into the capture source (after a moment of
  // silence, the capture's first, and followed by a second of it); whileHeld is called once
  // half of it has played.
  void dictate(const std::function<void()>& whileHeld = {}) {
    keyboard_->press(desktopdrive::XTestKeyboard::rightAlt);
    waitFor([&] { return app_->appState().dictationStatus() == DictationStatus::listening; }, 10,
            "listening after Right Alt went down");
    std::vector<float> played(static_cast<std::size_t>(0.3 * kSampleRate), 0.0f);
    played.insert(played.end(), recording_.begin(), recording_.end());
    played.resize(played.size() + kSampleRate, 0.0f);
    source_->play(played);
    const double seconds = static_cast<double>(played.size()) / kSampleRate;
    if (whileHeld) {
      waitFor([&] { return source_->queuedFrames() <= played.size() / 2; }, seconds + 10,
              "half of the recording to play");
      whileHeld();
    }
    waitFor([&] { return source_->queuedFrames() == 0; }, seconds + 10, "the recording to play");
    keyboard_->release(desktopdrive::XTestKeyboard::rightAlt);
  }

  void dictateIntoField() {
    focusField();
    say("holding Right Alt while a tone recording of \"" + expected_ + "\" plays");
    dictate([&] {
      QWidget* overlay = topLevel("overlay");
      require(overlay != nullptr, "no overlay while listening");
      shot("08-overlay-listening", {overlay}, {}, 24);
    });
    waitFor([&] { return !field_->text().isEmpty(); }, 60, "the text to be pasted");
    pasted_ = field_->text().toStdString();
    std::cout << "pasted: \"" << pasted_ << "\"" << std::endl;
    waitFor([&] { return topLevel("overlay") == nullptr; }, 10, "the overlay to go");
  }

  void menuBarWindow() {
    TrayScene& tray = app_->tray();
    if (tray.fallbackWindow() != nullptr) {
      say("no tray on this display: the menu-bar view is in an ordinary window");
      processEventsFor(kSettleSeconds);
      shot("09-menu-bar-window", {tray.fallbackWindow()});
      return;
    }
    tray.togglePopup();
    waitFor([&] { return tray.popup() != nullptr && tray.popup()->isVisible(); }, 10,
            "the menu-bar window");
    processEventsFor(kSettleSeconds);
    // With the tray icon it hangs from.
    shot("09-menu-bar-window", {tray.popup()}, {tray.trayIcon().geometry()}, 8);
    tray.togglePopup();
    waitFor([&] { return tray.popup() == nullptr; }, 10, "the menu-bar window to close");
  }

  void settings() {
    auto* view = dynamic_cast<SettingsView*>(app_->scenes().openSettings());
    require(view != nullptr, "Settings did not open");
    const char* names[] = {"10-settings-general", "11-settings-models", "12-settings-hotkey",
                           "13-settings-about"};
    for (int tab = 0; tab < 4; ++tab) {
      view->selectTab(tab);
      processEventsFor(kSettleSeconds);
      shot(names[tab], {view});
    }
    app_->scenes().dismissWindow(SceneManager::settingsIdentifier);
  }

  fs::path home_;
  Screenshots& shots_;
  forge::ToneSet tones_;
  std::unique_ptr<hubdouble::HubDouble> hub_;
  std::string sourceName_;
  std::unique_ptr<desktopdrive::PulseTestSource> source_;
  std::unique_ptr<desktopdrive::XTestKeyboard> keyboard_;
  std::vector<float> recording_;
  std::string expected_;
  std::string pasted_;
  std::unique_ptr<QWidget> target_;
  QLineEdit* field_ = nullptr;
  DictelloApp* app_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!platform::environmentValue("DICTELLO_SESSION_DIR") ||
      !platform::environmentValue("DISPLAY") || !platform::environmentValue("PULSE_SERVER")) {
    std::cerr << "dictello-demo: it presses keys on the display it runs on; run it in a private "
                 "session: scripts/test-session "
              << argv[0] << std::endl;
    return 2;
  }
  try {
    const Options options = parseOptions(argc, argv);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    QApplication::setApplicationName("Dictello");
    QApplication::setQuitOnLastWindowClosed(false);
    Theme::applyApplicationLook(application);

    DemoHome home;
    Screenshots shots(options.shots);
    keepLogBesideScreenshots(shots.folder() / "log.txt");
    Demo demo(home.path(), shots);
    demo.run();
    std::cout << "screenshots (" << shots.saved().size() << "): " << shots.folder().string()
              << std::endl;
    if (!demo.pastedAsExpected()) {
      std::cout << "dictello-demo: the pasted text is not the recording's" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    // Standard error may be the log file by now.
    std::cout << "dictello-demo: " << error.what() << std::endl;
    return 1;
  }
}
