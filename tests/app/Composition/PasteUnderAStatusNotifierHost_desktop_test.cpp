// The tray's menu drawn by a StatusNotifierItem host (gtk-sni-tray-standalone, with
// status-notifier-watcher) on a D-Bus session bus of the test's own, on the nested desktop of
// NestedDesktop.hpp: Qt hands the menu to the host, which draws it in its own process and
// holds the keyboard while it is open. The user opens it from the icon at the key's release:
// the paste waits while it is open and lands once it closes; a menu left open leaves the text
// on the clipboard.
#include "tests/app/Composition/NestedDesktop.hpp"

namespace dictello::desktoptest {
namespace {

constexpr unsigned kXKeyEscape = 9;  // under the evdev rules
constexpr int kHostBarSize = 30;

enum class HostMenuOutcome { landed, leftOnTheClipboard, lost };

struct HostMenuRun {
  HostMenuOutcome outcome = HostMenuOutcome::lost;
  std::string landed;
  std::string clipboard;
  std::string log;
  bool menuSeen = false;             // the host's menu held the keyboard, with Qt drawing none
  bool pastedBeforeTheMenu = false;  // the text was in the field before the menu closed
};

class PasteUnderAStatusNotifierHost : public NestedDesktop {
 protected:
  void SetUp() override {
    bus_ = "unix:path=" + (home_ / "bus").string();
    sessionEnvironment_["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    // This process's Qt reaches the bus through its own environment.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str());
    start(QuitFrom::noTrayWindow);
  }

  void TearDown() override {
    NestedDesktop::TearDown();
    watcher_.reset();
    busDaemon_.reset();
  }

  std::string watcherProperty(const std::string& name) {
    return testsupport::runCommand(
               "dbus-send --bus='" + bus_ +
               "' --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
               "org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:" +
               name)
        .output;
  }

  void startSessionServices(const std::map<std::string, std::string>& environment) override {
    busDaemon_ = std::make_unique<testsupport::ChildProcess>(
        "dbus-daemon",
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_},
        environment, home_.path());
    ASSERT_TRUE(processEventsUntil([&] { return std::filesystem::exists(home_ / "bus"); }, 30))
        << "the session bus never started: " << busDaemon_->errorOutput();
    // The watcher first: a host that starts its own races it, and ends when it loses.
    watcher_ = std::make_unique<testsupport::ChildProcess>(
        "status-notifier-watcher", std::vector<std::string>{"status-notifier-watcher"}, environment,
        home_.path());
    ASSERT_TRUE(processEventsUntil(
        [&] { return watcherProperty("ProtocolVersion").find("int32") != std::string::npos; }, 30))
        << "the watcher never started: " << watcher_->errorOutput();
    // No accessibility bus or settings service started through the bus for the host.
    auto hostEnvironment = environment;
    hostEnvironment["NO_AT_BRIDGE"] = "1";
    hostEnvironment["GSETTINGS_BACKEND"] = "memory";
    trayHost_ = std::make_unique<testsupport::ChildProcess>(
        "gtk-sni-tray-standalone",
        std::vector<std::string>{"gtk-sni-tray-standalone", "--top", "--end", "--size",
                                 std::to_string(kHostBarSize), "--color", "#202020"},
        hostEnvironment, home_.path());
    // Qt looks for a host once, as the first tray icon is made.
    ASSERT_TRUE(processEventsUntil(
        [&] {
          return watcherProperty("IsStatusNotifierHostRegistered").find("boolean true") !=
                 std::string::npos;
        },
        30))
        << "the host never registered: " << trayHost_->errorOutput();
  }

  // The centre of the icon the host draws: the light pixels in its bar at the top.
  std::optional<QPoint> iconInTheHostsBar() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage bar = screen->grabWindow(0, 0, 0, screen->size().width(), kHostBarSize).toImage();
    int left = bar.width(), right = -1, top = bar.height(), bottom = -1;
    for (int y = 0; y < bar.height(); ++y) {
      for (int x = 0; x < bar.width(); ++x) {
        if (qGray(bar.pixel(x, y)) < 160) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right < 0) return std::nullopt;
    return QPoint((left + right) / 2, (top + bottom) / 2);
  }

  bool hostHoldsTheKeyboard() { return platform::X11KeyboardGrab::heldByAnotherClient(display_); }

  // Whether a menu window of the host's is on the screen (its tooltips are not menus).
  // Looked for without a grab of our own, which could keep the host's menu from opening.
  bool hostMenuShown() {
    const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom popupMenu = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &rootReturn, &parent, &children,
                    &count)) {
      return false;
    }
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes{};
      XClassHint hint{};
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable || !XGetClassHint(display_, children[i], &hint)) {
        continue;
      }
      const bool host = hint.res_name && std::string(hint.res_name) == "gtk-sni-tray-standalone";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      Atom actual = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (host &&
          XGetWindowProperty(display_, children[i], type, 0, 1, False, XA_ATOM, &actual, &format,
                             &items, &after, &data) == Success &&
          data && items == 1) {
        shown = *reinterpret_cast<Atom*>(data) == popupMenu;
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return shown;
  }

  // One dictation of "hello world"; the user opens the icon's menu in the host
  // `openAfterResult` seconds after the text was recognised (at the key's release when
  // nothing), and closes it with Escape `closeAfter` seconds later (leaves it open when
  // nothing, until the paste gave up).
  HostMenuRun dictateWithTheHostsMenuOpen(std::optional<double> openAfterResult,
                                          std::optional<double> closeAfter,
                                          const char* screenshot = nullptr) {
    HostMenuRun run;
    Logger::startNewRunForTesting();
    const std::string before = field();
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      std::optional<QPoint> icon;
      if (!startAndDictate(app, false, [&] {
            EXPECT_TRUE(
                processEventsUntil([&] { return (icon = iconInTheHostsBar()).has_value(); }, 30))
                << "the host never drew the icon";
            if (!icon) return false;
            // The pointer rests on the icon, as the user's hand on its way there: the host
            // takes a click only once the pointer is in.
            pointer_->moveTo(icon->x(), icon->y());
            processEventsFor(0.3);
            return true;
          })) {
        return run;
      }
      if (openAfterResult) {
        EXPECT_TRUE(processEventsUntil(
            [&] { return app.appState().lastTranscription() == "hello world"; }, 60))
            << log();
        if (*openAfterResult > 0) processEventsFor(*openAfterResult);
      }
      pointer_->click(icon->x(), icon->y(), 3);
      run.menuSeen = processEventsUntil([&] { return hostMenuShown(); }, 10) &&
                     !app.tray().contextMenu().isVisible() && hostHoldsTheKeyboard();
      if (screenshot) {
        processEventsFor(0.2);
        viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), screenshot);
      }
      auto finished = [&] {
        return field() != before || log().find("Paste not posted") != std::string::npos;
      };
      if (closeAfter) {
        processEventsFor(*closeAfter);
        run.pastedBeforeTheMenu = field() != before;
        input_->press(kXKeyEscape);
        input_->release(kXKeyEscape);
      }
      EXPECT_TRUE(processEventsUntil(finished, TextInjectionService::menuWaitBound + 30)) << log();
      // Past the restore of a paste that landed.
      processEventsFor(TextInjectionService::restoreDelay + 0.5);
      if (hostMenuShown()) {
        input_->press(kXKeyEscape);
        input_->release(kXKeyEscape);
        EXPECT_TRUE(processEventsUntil([&] { return !hostMenuShown(); }, 10));
      }
    }  // main's teardown
    processEventsUntil([&] { return field() != before; }, 1);
    run.landed = insertedText(before, field(), "hello world");
    run.clipboard = QApplication::clipboard()->text().toStdString();
    run.log = log();
    if (run.landed == "hello world" && run.clipboard == "the user's clipboard") {
      run.outcome = HostMenuOutcome::landed;
    } else if (run.landed.empty() && run.clipboard == "hello world" &&
               run.log.find("Paste not posted") != std::string::npos) {
      run.outcome = HostMenuOutcome::leftOnTheClipboard;
    }
    return run;
  }

  std::string bus_;
  std::unique_ptr<testsupport::ChildProcess> busDaemon_;
  std::unique_ptr<testsupport::ChildProcess> watcher_;
};

TEST_F(PasteUnderAStatusNotifierHost, ThePasteWaitsForTheHostsMenuOrLeavesTheTextOnTheClipboard) {
  if (IsSkipped() || HasFatalFailure()) return;
  if (fullSweep_) {
    // The menu opened at the release and every 30 ms from the result up to 690 ms, and
    // closed a second later: the paste waits for it, or the text stays on the clipboard.
    int landed = 0, left = 0, total = 0, before = 0;
    for (const auto& at : points(0.0)) {
      SCOPED_TRACE(at ? std::to_string(static_cast<int>(*at * 1000 + 0.5)) + " ms" : "release");
      HostMenuRun run = dictateWithTheHostsMenuOpen(at, 1.0);
      ++total;
      landed += run.outcome == HostMenuOutcome::landed;
      left += run.outcome == HostMenuOutcome::leftOnTheClipboard;
      before += run.outcome == HostMenuOutcome::landed && run.pastedBeforeTheMenu;
      EXPECT_NE(run.outcome, HostMenuOutcome::lost)
          << "landed \"" << run.landed << "\", clipboard \"" << run.clipboard << "\"\n"
          << run.log;
      if (HasFatalFailure()) return;
    }
    std::printf(
        "focus-host-menu: the text landed %d of %d times (%d before the menu opened, the rest "
        "once it closed); it stayed on the clipboard %d of %d times; lost %d\n",
        landed, total, before, left, total, total - landed - left);
    return;
  }
  struct Case {
    const char* name;
    std::optional<double> closeAfter;
    HostMenuOutcome outcome;
  };
  const Case cases[] = {
      {"closed after 2 s: the paste lands after it", 2.0, HostMenuOutcome::landed},
      {"left open: the text stays on the clipboard", std::nullopt,
       HostMenuOutcome::leftOnTheClipboard},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostMenuRun run = dictateWithTheHostsMenuOpen(std::nullopt, c.closeAfter,
                                                  first ? "focus-host-menu" : nullptr);
    first = false;
    EXPECT_TRUE(run.menuSeen) << "the host's menu never held the keyboard";
    EXPECT_FALSE(run.pastedBeforeTheMenu) << "the paste did not wait for the menu";
    EXPECT_EQ(run.outcome, c.outcome)
        << "landed \"" << run.landed << "\", clipboard \"" << run.clipboard << "\"\n"
        << run.log;
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace dictello::desktoptest
