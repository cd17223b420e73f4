// The program `dictello` as a user starts it, in real processes on a real display: one
// instance per session (a second start brings the running one's window forward and
// leaves, or waits for one that is quitting and runs; an instance a relaunch started
// waits for the old one to go, or gives up; past 30 s behind a quit that never ends, a
// start says so in a window and exits), a quit that marks the lock at once and ends within
// its bound while a recognition or a model load runs (forged sets whose prediction or
// load is slow), the signals that quit as Quit does, the
// window of a desktop without a tray (a close minimises it, a tray host that starts later
// takes over), and a start without a display.
#include "app/Composition/AppDelegate.hpp"
#include "app/Composition/QuitSequence.hpp"
#include "app/Composition/SingleInstance.hpp"
#include "platform/base/Environment.hpp"
#include "platform/desktop/qt/QtUserDefaults.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/ProcessUnderTest.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/PrivateDisplay.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dictello {
namespace {

using testsupport::ProcessUnderTest;

// Bounds that only a broken run reaches.
constexpr double kStartBound = 30;
constexpr double kExitBound = 20;

// What the display shows of other processes' windows.
class DisplayView {
 public:
  explicit DisplayView(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    // Other processes' windows come and go while the tree is walked: a window gone by the
    // time it is asked about is no error of the test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~DisplayView() {
    if (display_) XCloseDisplay(display_);
  }
  DisplayView(const DisplayView&) = delete;
  DisplayView& operator=(const DisplayView&) = delete;

  Display* display() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The windows of process pid anywhere in the tree, titled `title` when one is given.
  std::vector<::Window> windowsOf(pid_t pid, const std::string& title = {},
                                  bool viewableOnly = true) {
    std::vector<::Window> found;
    std::function<void(::Window)> visit = [&](::Window window) {
      ::Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, window, &rootReturn, &parent, &children, &count)) return;
      std::vector<::Window> list(children, children + count);
      if (children) XFree(children);
      for (::Window child : list) {
        if (pidOf(child) == pid && (title.empty() || titleOf(child) == title) &&
            (!viewableOnly || viewable(child))) {
          found.push_back(child);
        }
        visit(child);
      }
    };
    visit(root());
    return found;
  }
  bool viewable(::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }
  int width(::Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return attributes.width;
  }
  ::Window parentOf(::Window window) {
    ::Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, window, &rootReturn, &parent, &children, &count);
    if (children) XFree(children);
    return parent;
  }
  // The window manager's close, as a click on a title bar's close button sends it.
  void askToClose(::Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = atom("WM_PROTOCOLS");
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &close);
    XFlush(display_);
  }
  ::Window focus() {
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
  }

 private:
  long pidOf(::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display_, window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        count == 1 && data) {
      pid = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return pid;
  }
  std::string titleOf(::Window window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(display_, window, &name) && name) title = name;
    if (name) XFree(name);
    return title;
  }

  Display* display_;
};

// The menu-bar window (under the icon, or the window of a desktop without a tray): titled
// "Dictello" and as wide as the menu-bar view.
std::vector<::Window> menuBarWindows(DisplayView& view, pid_t pid) {
  std::vector<::Window> wide;
  for (::Window window : view.windowsOf(pid, "Dictello")) {
    if (view.width(window) >= 200) wide.push_back(window);
  }
  return wide;
}

// The process holding the flock on `file`, from the kernel's table of locks.
std::optional<long> lockHolder(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind != "FLOCK") continue;
    const auto inode = where.substr(where.rfind(':') + 1);
    if (inode == std::to_string(info.st_ino)) return std::stol(pid);
  }
  return std::nullopt;
}

class DictelloProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::desktopSessionRuns()) GTEST_SKIP() << "run under scripts/test-session";
    lock_ = std::make_unique<testsupport::DesktopLock>();
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    // A user past onboarding, and no hub to reach: nothing opens but the menu-bar window.
    platform::QtUserDefaults(home_ / "config" / "Dictello" / "Dictello.conf")
        .setBool("isOnboardingComplete", true);
  }

  std::filesystem::path runtime() const { return home_ / "runtime"; }
  std::filesystem::path lockFile() const { return runtime() / "dictello.lock"; }

  std::map<std::string, std::string> environment(const std::string& display) const {
    auto values = testsupport::appEnvironment(home_.path(), "http://127.0.0.1:9");
    values["XDG_RUNTIME_DIR"] = runtime().string();
    values["DISPLAY"] = display;
    values["OPENBLAS_NUM_THREADS"] = "1";
    return values;
  }
  std::string sessionDisplay() const { return *platform::environmentValue("DISPLAY"); }

  std::unique_ptr<ProcessUnderTest> start(const std::string& display,
                                          std::map<std::string, std::string> more = {}) {
    auto values = environment(display);
    for (auto& [name, value] : more) values[name] = value;
    const auto output = home_ / ("dictello-" + std::to_string(++started_) + ".out");
    auto process =
        std::make_unique<ProcessUnderTest>(executable_, std::vector<std::string>{}, values, output);
    EXPECT_TRUE(process->started());
    return process;
  }
  // Starts an instance and waits until it holds the lock.
  std::unique_ptr<ProcessUnderTest> startRunning(const std::string& display) {
    auto process = start(display);
    EXPECT_TRUE(ProcessUnderTest::waitUntil(
        [&] { return lockHolder(lockFile()) == process->pid() || !process->running(); },
        kStartBound));
    EXPECT_TRUE(process->running()) << process->output();
    EXPECT_EQ(lockHolder(lockFile()), process->pid());
    return process;
  }
  // Whether `process` says that it waits for the running instance to quit, and still runs.
  static bool waitsForTheRunningInstance(ProcessUnderTest& process) {
    ProcessUnderTest::waitUntil(
        [&] {
          return process.output().find("waiting for the running instance to quit") !=
                     std::string::npos ||
                 !process.running();
        },
        kStartBound);
    return process.running();
  }
  // A start after `running` finds it and brings its window up.
  void expectAStartAfterItShowsItsWindow(DisplayView& view, ProcessUnderTest& running) {
    auto next = start(sessionDisplay());
    ASSERT_TRUE(next->waitForExit(kExitBound));
    EXPECT_EQ(next->exitCode(), 0) << next->output();
    EXPECT_NE(next->output().find("Dictello is already running"), std::string::npos)
        << next->output();
    EXPECT_TRUE(ProcessUnderTest::waitUntil(
        [&] { return !menuBarWindows(view, running.pid()).empty(); }, kStartBound));
    EXPECT_TRUE(running.running());
  }
  // A tone set with `fault` in the model store of the instances started.
  void forgeSet(const forge::Fault& fault) const {
    forge::ToneSetOptions options;
    options.fault = fault;
    forge::ToneSet(options).write(home_ / "data" / "Korvane" / "Models");
  }
  std::string lockText() const {
    std::error_code ignored;
    return std::filesystem::exists(lockFile(), ignored) ? testsupport::readFile(lockFile()) : "";
  }
  // Waits until the log holds `line` (or the process has ended).
  bool logSays(ProcessUnderTest& process, const std::string& line, double seconds = kStartBound) {
    ProcessUnderTest::waitUntil(
        [&] { return log().find(line) != std::string::npos || !process.running(); }, seconds);
    return log().find(line) != std::string::npos;
  }
  std::string log() const {
    std::error_code ignored;
    const auto file = home_ / ".dictello.log";
    return std::filesystem::exists(file, ignored) ? testsupport::readFile(file) : "";
  }

  testsupport::TempDir home_;
  const std::string executable_ = DICTELLO_EXECUTABLE;
  std::unique_ptr<testsupport::DesktopLock> lock_;
  int started_ = 0;
};

TEST_F(DictelloProcesses, ASecondStartShowsTheRunningInstancesWindowAndLeaves) {
  DisplayView view(sessionDisplay());
  ASSERT_NE(view.display(), nullptr);
  auto first = startRunning(sessionDisplay());
  EXPECT_TRUE(menuBarWindows(view, first->pid()).empty());

  auto second = start(sessionDisplay());
  ASSERT_TRUE(second->waitForExit(kExitBound)) << "a second instance stayed running";
  EXPECT_EQ(second->exitCode(), 0) << second->output();
  EXPECT_NE(second->output().find("Dictello is already running"), std::string::npos)
      << second->output();
  // The running one hangs its menu-bar window under its tray icon.
  EXPECT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return !menuBarWindows(view, first->pid()).empty(); }, kStartBound))
      << "the running instance showed no window";
  EXPECT_TRUE(first->running());
  EXPECT_EQ(lockHolder(lockFile()), first->pid());
}

// Quit, then start again at once: the start finds the old instance quitting (the holder
// here is this test, marked as quitting), waits for it to end and then runs, rather than
// say that it runs.
TEST_F(DictelloProcesses, AStartWhileTheRunningInstanceQuitsWaitsForItAndThenRuns) {
  DisplayView view(sessionDisplay());
  ASSERT_NE(view.display(), nullptr);
  SingleInstance quitting(runtime());
  ASSERT_TRUE(quitting.lock());
  quitting.markQuitting();

  auto next = start(sessionDisplay());
  ASSERT_TRUE(waitsForTheRunningInstance(*next))
      << "the start left while the old instance was quitting\n"
      << next->output();

  quitting.release();
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return lockHolder(lockFile()) == next->pid() || !next->running(); }, kStartBound))
      << next->output();
  EXPECT_EQ(next->output().find("already running"), std::string::npos) << next->output();

  // It is the running instance now.
  expectAStartAfterItShowsItsWindow(view, *next);
}

TEST_F(DictelloProcesses, ARelaunchedInstanceWaitsForTheOldOneToQuitAndTakesOver) {
  DisplayView view(sessionDisplay());
  ASSERT_NE(view.display(), nullptr);
  auto old = startRunning(sessionDisplay());
  auto relaunched = start(sessionDisplay(), {{"DICTELLO_RELAUNCHED", std::to_string(old->pid())}});
  ASSERT_TRUE(waitsForTheRunningInstance(*relaunched)) << relaunched->output();

  old->signal(SIGTERM);
  ASSERT_TRUE(old->waitForExit(kExitBound));
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return lockHolder(lockFile()) == relaunched->pid(); }, kStartBound))
      << relaunched->output();

  // It is the running instance now.
  expectAStartAfterItShowsItsWindow(view, *relaunched);
}

TEST_F(DictelloProcesses, ARelaunchedInstanceGivesUpWhenTheOldOneStaysAndSaysWhyInItsLog) {
  auto old = startRunning(sessionDisplay());
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return log().find("[Dictello] App launched") != std::string::npos; }, kStartBound));

  auto relaunched = start(sessionDisplay(), {{"DICTELLO_RELAUNCHED", std::to_string(old->pid())}});
  ASSERT_TRUE(relaunched->waitForExit(kExitBound)) << relaunched->output();
  EXPECT_EQ(relaunched->exitCode(), 1);
  EXPECT_NE(relaunched->output().find("did not quit within 5 s"), std::string::npos)
      << relaunched->output();
  // The old instance runs on, and its log keeps its run, with the reason added.
  EXPECT_TRUE(old->running());
  EXPECT_EQ(lockHolder(lockFile()), old->pid());
  const std::string text = log();
  EXPECT_NE(text.find("[Dictello] App launched"), std::string::npos) << text;
  EXPECT_NE(text.find("[Dictello] Relaunch abandoned: the running instance did not quit within "
                      "5 s, so it stays and this one exits"),
            std::string::npos)
      << text;
}

// Products of the forged sets' slow prediction or load: a minute or more of work, far more
// than a quit may take.
constexpr std::int64_t kSlowProducts = 6000;
// The slow load's: some ten seconds of work, still far more than a quit may take. The load
// sees its stop between ops, but before them it plans its graph whole, two nodes a product:
// 12,000 nodes took longer than the quit's stop bound to plan under ThreadSanitizer on a
// busy machine, so the stop came too late to be seen.
constexpr std::int64_t kSlowLoadProducts = 1000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Quit while a dictation's recognition runs (here behind the slow warm-up recognition of
// the same set): the lock says "quitting" as the quit starts, before the 3 s wait for the
// dictation, so that a start from then on, plain or relaunched ("Restart to apply"),
// waits for this instance rather than being shown its window or giving up; and the quit
// ends within its bound plus a second, the recognition stopped between two operations.
TEST_F(DictelloProcesses, AQuitDuringARecognitionMarksTheLockAtOnceEndsInTimeAndTheNextStartRuns) {
  struct Case {
    const char* name;
    bool relaunched;
  } cases[] = {{"a plain start", false}, {"a relaunched start", true}};
  forgeSet(forge::Fault::slowPrediction(kSlowProducts));
  // What the instances record: a tone, from the sound server's default source.
  auto source = testsupport::PulseTestSource::sine(16000, 440);
  ProcessUnderTest setDefault("/usr/bin/pactl", {"set-default-source", source->sourceName()},
                              environment(sessionDisplay()), home_ / "pactl.out");
  ASSERT_TRUE(setDefault.waitForExit(kExitBound));
  ASSERT_EQ(setDefault.exitCode(), 0) << setDefault.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".dictello.log");
    auto old = startRunning(sessionDisplay());
    ASSERT_TRUE(logSays(*old, "[Dictello] Pipeline ready")) << log();
    ASSERT_TRUE(logSays(*old, "Parakeet v2 ready in", 60)) << log();

    testsupport::XTestInput input;
    input.press(testsupport::kXKeyRightAlt);
    ASSERT_TRUE(logSays(*old, "[Dictello] >>> START")) << log();
    // The user holds the key for two seconds: the capture takes a moment to deliver its
    // first sound under load, and anything over 0.3 s of it is recognised.
    ProcessUnderTest::waitUntil([] { return false; }, 2);
    input.release(testsupport::kXKeyRightAlt);
    ASSERT_TRUE(logSays(*old, "transcribing...")) << log();

    const auto quitAt = std::chrono::steady_clock::now();
    old->signal(SIGTERM);
    ASSERT_TRUE(logSays(*old, "[Dictello] Quit: finishing the dictation first")) << log();
    EXPECT_EQ(lockText(), std::to_string(old->pid()) + " quitting\n")
        << "the quit waits for the dictation with the lock unmarked";
    ASSERT_TRUE(old->running());

    std::map<std::string, std::string> mark;
    if (c.relaunched) mark["DICTELLO_RELAUNCHED"] = std::to_string(old->pid());
    auto next = start(sessionDisplay(), mark);
    ASSERT_TRUE(waitsForTheRunningInstance(*next)) << next->output();

    ASSERT_TRUE(old->waitForExit(kExitBound)) << "the quit waited for the recognition";
    const double quitTook = secondsSince(quitAt);
    RecordProperty(std::string("secondsFromQuitToExit, ") + c.name, std::to_string(quitTook));
    EXPECT_EQ(old->exitCode(), 0) << old->output();
    // The bound, a second for the recognition to stop, and the teardown; the recognition
    // itself would take minutes.
    EXPECT_LT(quitTook, QuitSequence::dictationBound + QuitSequence::stopBound + 4);

    ASSERT_TRUE(ProcessUnderTest::waitUntil(
        [&] { return lockHolder(lockFile()) == next->pid() || !next->running(); }, kStartBound))
        << next->output();
    EXPECT_EQ(next->output().find("already running"), std::string::npos) << next->output();
    EXPECT_EQ(log().find("abandoned"), std::string::npos) << log();
    next->signal(SIGTERM);
    ASSERT_TRUE(next->waitForExit(kExitBound));
  }
}

// Quit while the model loads: the load stops between two of its steps, and the process
// ends within a second or so of the Quit, where the load would take ten seconds or more.
TEST_F(DictelloProcesses, AQuitDuringAModelLoadEndsWithinASecond) {
  forgeSet(forge::Fault::slowLoad(kSlowLoadProducts));
  auto running = startRunning(sessionDisplay());
  // The encoder, the slow one, loads after the preprocessor.
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] {
        return running->output().find("Compiled model Preprocessor.mlmodelc") !=
                   std::string::npos ||
               !running->running();
      },
      60))
      << running->output();
  ASSERT_TRUE(running->running());

  const auto quitAt = std::chrono::steady_clock::now();
  running->signal(SIGTERM);
  ASSERT_TRUE(running->waitForExit(kExitBound)) << "the quit waited for the load";
  const double quitTook = secondsSince(quitAt);
  RecordProperty("secondsFromQuitToExit", std::to_string(quitTook));
  EXPECT_LT(quitTook, QuitSequence::stopBound + 4);
  EXPECT_EQ(running->exitCode(), 0) << running->output();
  EXPECT_NE(log().find("[Transcription] Model load failed: The operation was cancelled."),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("ready in"), std::string::npos) << log();
}

// A session's logout (SIGTERM), Control-C (SIGINT) and a closed terminal (SIGHUP) end the
// application through its quit: it exits normally, having handed the clipboard over and
// let the lock go, rather than being killed by the signal.
TEST_F(DictelloProcesses, TheSignalsThatEndASessionQuitAsTheQuitCommandDoes) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".dictello.log");
    auto running = startRunning(sessionDisplay());
    ASSERT_TRUE(logSays(*running, "[Dictello] App launched")) << log();
    running->signal(c.signal);
    ASSERT_TRUE(running->waitForExit(kExitBound));
    const auto status = running->status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(running->exitCode(), 0);
    EXPECT_EQ(lockHolder(lockFile()), std::nullopt);
  }
}

// A logout sends SIGHUP and then SIGTERM, and more may follow at any point of the quit:
// every signal that comes before the process has let its lock go (its quit, its teardown,
// the clipboard's handover) is caught, and the process ends by itself, normally.
TEST_F(DictelloProcesses, SignalsDuringTheQuitDoNotCutItShort) {
  auto running = startRunning(sessionDisplay());
  ASSERT_TRUE(logSays(*running, "[Dictello] App launched")) << log();
  running->signal(SIGHUP);
  int sent = 0;
  const auto startedAt = std::chrono::steady_clock::now();
  while (lockHolder(lockFile()) == running->pid() && secondsSince(startedAt) < kExitBound) {
    running->signal(SIGTERM);
    ++sent;
  }
  RecordProperty("signalsSentDuringTheQuit", std::to_string(sent));
  ASSERT_TRUE(running->waitForExit(kExitBound));
  const auto status = running->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << " after " << sent
                                  << " signals";
  EXPECT_EQ(running->exitCode(), 0);
}

// The signals a process catches, or ignores, as its status in /proc says them.
bool signalIn(pid_t pid, const std::string& field, int number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const auto mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return (mask >> (number - 1)) & 1u;
  }
  ADD_FAILURE() << "no " << field << " for process " << pid;
  return false;
}

// Started with nohup, as from a terminal that is closed later: SIGHUP stays ignored, so
// closing the terminal leaves Dictello running; SIGTERM still quits it.
TEST_F(DictelloProcesses, UnderNohupAClosedTerminalLeavesItRunning) {
  auto running =
      std::make_unique<ProcessUnderTest>("nohup", std::vector<std::string>{executable_},
                                         environment(sessionDisplay()), home_ / "nohup.out");
  ASSERT_TRUE(running->started());
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return lockHolder(lockFile()) == running->pid() || !running->running(); },
      kStartBound));
  ASSERT_TRUE(logSays(*running, "[Dictello] App launched")) << log();
  EXPECT_TRUE(signalIn(running->pid(), "SigIgn", SIGHUP));
  EXPECT_FALSE(signalIn(running->pid(), "SigCgt", SIGHUP));
  EXPECT_TRUE(signalIn(running->pid(), "SigCgt", SIGTERM));

  running->signal(SIGHUP);
  running->signal(SIGTERM);
  ASSERT_TRUE(running->waitForExit(kExitBound));
  EXPECT_EQ(running->exitCode(), 0) << running->output();
}

// Behind an instance that stays marked as quitting (here this test), a plain start and a
// relaunched one each wait 30 s, then say so in a window naming that process, and exit
// with 1 once the window is closed; the log says why.
TEST_F(DictelloProcesses, AStartBehindAQuitThatNeverEndsGivesUpAfter30SecondsAndSaysSoOnScreen) {
  DisplayView view(sessionDisplay());
  ASSERT_NE(view.display(), nullptr);
  SingleInstance stuck(runtime());
  ASSERT_TRUE(stuck.lock());
  stuck.markQuitting();
  const std::string holder = std::to_string(::getpid());

  std::vector<std::unique_ptr<ProcessUnderTest>> starts;
  starts.push_back(start(sessionDisplay()));
  starts.push_back(start(sessionDisplay(), {{"DICTELLO_RELAUNCHED", holder}}));
  const auto startedAt = std::chrono::steady_clock::now();
  for (auto& process : starts) ASSERT_TRUE(waitsForTheRunningInstance(*process));

  for (auto& process : starts) {
    std::vector<::Window> windows;
    ASSERT_TRUE(ProcessUnderTest::waitUntil(
        [&] {
          windows = view.windowsOf(process->pid(), "Dictello");
          return !windows.empty() || !process->running();
        },
        SingleInstance::kQuitWaitSeconds + kStartBound))
        << process->output();
    EXPECT_GE(secondsSince(startedAt), SingleInstance::kQuitWaitSeconds - 1);
    ASSERT_TRUE(process->running()) << "it left without a word on screen\n" << process->output();
    EXPECT_NE(process->output().find("(process " + holder + ")"), std::string::npos)
        << process->output();
    view.askToClose(windows.front());
    ASSERT_TRUE(process->waitForExit(kExitBound));
    EXPECT_EQ(process->exitCode(), 1) << process->output();
  }
  const std::string text = log();
  const std::string line = "[Dictello] Start abandoned: the running instance (process " + holder +
                           ") has been quitting for 30 s without ending, so this one exits";
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << "said once for two starts\n" << text;
  EXPECT_EQ(lockHolder(lockFile()), ::getpid());
}

TEST_F(DictelloProcesses, WithoutATrayTheWindowMinimisesOnCloseComesForwardAndGivesWayToALateTray) {
  testsupport::PrivateDisplay screen;
  ASSERT_FALSE(screen.name().empty()) << screen.serverLog();
  DisplayView view(screen.name());
  ASSERT_NE(view.display(), nullptr);
  auto running = startRunning(screen.name());
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return !menuBarWindows(view, running->pid()).empty(); }, kStartBound))
      << "no window without a tray\n"
      << running->output();
  const ::Window window = menuBarWindows(view, running->pid()).front();

  // The window manager's close: the window asks to be minimised (the request a window
  // manager acts on) and stays mapped, rather than going.
  // (Xlib sends that request to the root for clients that hear of its structure.)
  XSelectInput(view.display(), view.root(), StructureNotifyMask | SubstructureNotifyMask);
  view.askToClose(window);
  bool minimised = false, hidden = false;
  ASSERT_TRUE(ProcessUnderTest::waitUntil(
      [&] {
        while (XPending(view.display())) {
          XEvent event;
          XNextEvent(view.display(), &event);
          if (event.type == ClientMessage && event.xclient.window == window &&
              event.xclient.message_type == view.atom("WM_CHANGE_STATE") &&
              event.xclient.data.l[0] == IconicState) {
            minimised = true;
          }
          if (event.type == UnmapNotify && event.xunmap.window == window) hidden = true;
        }
        return minimised || hidden;
      },
      kStartBound))
      << "the close did nothing\n"
      << running->output();
  EXPECT_FALSE(hidden) << "the close hid the only window of the application";
  EXPECT_TRUE(minimised);
  EXPECT_TRUE(view.viewable(window));

  // Starting Dictello again brings it forward.
  ASSERT_NE(view.focus(), window);
  auto again = start(screen.name());
  ASSERT_TRUE(again->waitForExit(kExitBound));
  EXPECT_EQ(again->exitCode(), 0) << again->output();
  EXPECT_TRUE(ProcessUnderTest::waitUntil([&] { return view.focus() == window; }, kStartBound))
      << "the window did not come forward";

  // A tray host that starts now takes the icon, and the window gives way to it.
  screen.startTray();
  EXPECT_TRUE(ProcessUnderTest::waitUntil(
      [&] {
        for (::Window w : view.windowsOf(running->pid())) {
          if (view.parentOf(w) != view.root()) return true;
        }
        return false;
      },
      kStartBound))
      << "the late tray never took the icon";
  EXPECT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return menuBarWindows(view, running->pid()).empty(); }, kStartBound))
      << "the window stayed beside the tray icon";
  EXPECT_NE(log().find("[Dictello] A system tray appeared"), std::string::npos) << log();
  EXPECT_TRUE(running->running());
}

TEST(DictelloWithoutADisplay, SaysWhichDisplayItTriedAndExitsWithOne) {
  // A display number no server answers at.
  int free = 400;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(free))) ++free;
  const std::string nowhere = ":" + std::to_string(free);
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string said;
  };
  const Case cases[] = {
      {"DISPLAY unset", std::nullopt, "DISPLAY is not set"},
      {"DISPLAY empty", std::string(), "DISPLAY is not set"},
      {"no server at DISPLAY", nowhere, "cannot open the X display \"" + nowhere + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    auto values = testsupport::appEnvironment(home.path());
    values.erase("DISPLAY");
    values["XDG_RUNTIME_DIR"] = home.path().string();
    if (c.display) values["DISPLAY"] = *c.display;
    ProcessUnderTest run(DICTELLO_EXECUTABLE, {}, values, home / "out");
    ASSERT_TRUE(run.waitForExit(kExitBound));
    const auto status = run.status();
    ASSERT_TRUE(status && WIFEXITED(*status)) << "ended by a signal\n" << run.output();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(run.output().find(c.said), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("X11"), std::string::npos) << run.output();
  }
}

}  // namespace
}  // namespace dictello
