// fetch-target [options] TEXTFILE: a window that fetches the clipboard's text at each
// Control+V, in the way it is told to, and writes the texts it got, one after the other, to
// TEXTFILE (replaced whole). Written on Xlib alone, so that what it asks the X server is
// exactly what an application of that kind asks.
//   --title TITLE         the window's title ("Fetch target")
//   --at X,Y              where the window goes (40,80)
//   --into XID            an XEmbed client of the window XID (a tabbed's, say) instead of a
//                         top-level window; the embedder gives it the focus
//   --fetch-with WAY      own: on the window's own connection (the default);
//                         second-connection: on another connection of this process;
//                         xclip, xsel: through that program, started at the stroke;
//                         none: no fetch at all
//   --type TARGET         the type the text is asked for as (UTF8_STRING), on a connection
//                         of its own
//   --ask-first TYPE      first ask for TYPE, and a second after its answer for the text, as
//                         a busy application working down its list of types does
//   --fetches N           fetch at the first N strokes only
//   --start-manager KIND  start a clipboard manager (fetch-target --manager KIND) as a child
// fetch-target --manager KIND: a clipboard manager, no window: it fetches the clipboard's
// text at every change of owner; KIND owner owns the CLIPBOARD_MANAGER selection as well,
// watcher does not. It ends with its parent.
// Standard output gets a line per event, flushed: "window 0x..." once the window shows,
// "stroke N" at each Control+V, "got TYPE: N bytes" or "refused TYPE" at each answer;
// "manager pid N" once a manager was started, and the manager's own "manager ready" and
// "manager fetched: TEXT".

// Last of the system's headers: Xlib's macros (None, Bool, True...) clash with others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double kAnswerBoundSeconds = 5.0;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Waits for the answer to a conversion into `window`, up to the bound.
std::optional<XEvent> awaitSelectionNotify(Display* display, ::Window window) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(kAnswerBoundSeconds);
  XEvent event;
  for (;;) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) return event;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

// Asks the clipboard's owner for `type` on `display`, into a property of `window`: the
// bytes it answered with, nothing when it refused (or did not answer within the bound).
std::optional<std::string> convert(Display* display, ::Window window, const std::string& type,
                                   Time time) {
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom target = XInternAtom(display, type.c_str(), False);
  const Atom property = XInternAtom(display, "FETCH_TARGET_DATA", False);
  XConvertSelection(display, clipboard, target, property, window, time);
  XFlush(display);
  const auto answer = awaitSelectionNotify(display, window);
  if (!answer || answer->xselection.property == None) return std::nullopt;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> bytes;
  if (XGetWindowProperty(display, window, answer->xselection.property, 0, 1 << 20, True,
                         AnyPropertyType, &actualType, &format, &count, &after, &data) == Success &&
      actualType != XInternAtom(display, "INCR", False)) {
    bytes = std::string(reinterpret_cast<const char*>(data), data ? count * (format / 8) : 0);
  }
  if (data) XFree(data);
  return bytes;
}

// Runs the command with its standard output in a pipe: what it printed, nothing when it
// failed.
std::optional<std::string> outputOf(const std::vector<std::string>& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// One fetch of `type` on a connection, said on standard output.
std::optional<std::string> fetchSaid(Display* display, ::Window window, const std::string& type,
                                     Time time) {
  auto bytes = convert(display, window, type, time);
  say(bytes ? "got " + type + ": " + std::to_string(bytes->size()) + " bytes" : "refused " + type);
  return bytes;
}

int runManager(const std::string& kind) {
  // Ends with the target that started it, however the target ends.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 0;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const ::Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  if (kind == "owner") {
    XSetSelectionOwner(display, manager, window, CurrentTime);
    if (XGetSelectionOwner(display, manager) != window) return 1;
  }
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return 1;
  XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(display, False);
  say("manager ready");
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == eventBase + XFixesSelectionNotify) {
      const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (change.owner == None) continue;
      const auto text = convert(display, window, "UTF8_STRING", change.selection_timestamp);
      say(text ? "manager fetched: " + *text : std::string("manager refused"));
    } else if (event.type == SelectionRequest) {
      // Nothing is kept for anyone: a handover is refused.
      XSelectionEvent refusal{};
      refusal.type = SelectionNotify;
      refusal.requestor = event.xselectionrequest.requestor;
      refusal.selection = event.xselectionrequest.selection;
      refusal.target = event.xselectionrequest.target;
      refusal.property = None;
      refusal.time = event.xselectionrequest.time;
      XSendEvent(display, refusal.requestor, False, NoEventMask,
                 reinterpret_cast<XEvent*>(&refusal));
      XFlush(display);
    }
  }
}

struct Options {
  std::string title = "Fetch target";
  int x = 40, y = 80;
  ::Window into = None;
  std::string fetchWith = "own";
  std::string type = "UTF8_STRING";
  std::string askFirst;
  long fetches = -1;  // every stroke
  std::string startManager;
  std::string textFile;
};

void usage() {
  std::fprintf(stderr,
               "usage: fetch-target [--title TITLE] [--at X,Y] [--into XID] [--fetch-with "
               "own|second-connection|xclip|xsel|none] [--type TARGET] [--ask-first TYPE] "
               "[--fetches N] [--start-manager owner|watcher] TEXTFILE\n"
               "       fetch-target --manager owner|watcher\n");
}

std::optional<Options> parse(const std::vector<std::string>& arguments) {
  Options options;
  std::size_t i = 0;
  for (; i + 1 < arguments.size() && arguments[i].rfind("--", 0) == 0; i += 2) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name == "--title") {
      options.title = value;
    } else if (name == "--at") {
      if (std::sscanf(value.c_str(), "%d,%d", &options.x, &options.y) != 2) return std::nullopt;
    } else if (name == "--into") {
      options.into = static_cast<::Window>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (name == "--fetch-with") {
      options.fetchWith = value;
    } else if (name == "--type") {
      options.type = value;
    } else if (name == "--ask-first") {
      options.askFirst = value;
    } else if (name == "--fetches") {
      options.fetches = std::strtol(value.c_str(), nullptr, 10);
    } else if (name == "--start-manager") {
      options.startManager = value;
    } else {
      return std::nullopt;
    }
  }
  if (i + 1 != arguments.size()) return std::nullopt;
  options.textFile = arguments[i];
  const std::vector<std::string> ways{"own", "second-connection", "xclip", "xsel", "none"};
  bool known = false;
  for (const auto& way : ways) known = known || way == options.fetchWith;
  if (!known) return std::nullopt;
  return options;
}

void writeWhole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
  std::rename(temporary.c_str(), path.c_str());
}

// Shows the window and fetches at its strokes.
class Target {
 public:
  explicit Target(Options options) : options_(std::move(options)) {}

  int run() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return 1;
    if (options_.fetchWith == "second-connection") {
      second_ = XOpenDisplay(nullptr);
      if (!second_) return 1;
      secondWindow_ = XCreateSimpleWindow(second_, DefaultRootWindow(second_), 0, 0, 1, 1, 0, 0, 0);
    }
    writeWhole(options_.textFile, field_);
    const ::Window parent = options_.into != None ? options_.into : DefaultRootWindow(display_);
    // The events are chosen as the window is made: an embedder maps it as soon as it
    // sees it made.
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display_, 0);
    attributes.event_mask = KeyPressMask | StructureNotifyMask | FocusChangeMask;
    window_ = XCreateWindow(display_, parent, options_.x, options_.y, 360, 60, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(display_, window_, options_.title.c_str());
    if (options_.into != None) {
      // XEmbed version 0, mapped.
      const Atom info = XInternAtom(display_, "_XEMBED_INFO", False);
      const long values[2] = {0, 1};
      XChangeProperty(display_, window_, info, info, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values), 2);
    }
    XMapWindow(display_, window_);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify && event.xmap.window == window_) break;
    }
    // As an ordinary application asks for the focus when it starts; an embedded client's
    // embedder gives it.
    if (options_.into == None) XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    char line[64];
    std::snprintf(line, sizeof line, "window 0x%lx", window_);
    say(line);
    if (!options_.startManager.empty() && !startManager()) return 1;
    for (;;) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress || !(event.xkey.state & ControlMask) ||
          XLookupKeysym(&event.xkey, 0) != XK_v) {
        continue;
      }
      ++strokes_;
      say("stroke " + std::to_string(strokes_));
      if (options_.fetches < 0 || strokes_ <= options_.fetches) paste(event.xkey.time);
    }
  }

 private:
  bool startManager() {
    std::vector<std::string> command{"/proc/self/exe", "--manager", options_.startManager};
    std::vector<char*> argv;
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    say("manager pid " + std::to_string(pid));
    return true;
  }

  void paste(Time time) {
    if (!options_.askFirst.empty()) {
      fetchSaid(display_, window_, options_.askFirst, time);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::optional<std::string> text;
    if (options_.fetchWith == "own") {
      text = fetchSaid(display_, window_, options_.type, time);
    } else if (options_.fetchWith == "second-connection") {
      text = fetchSaid(second_, secondWindow_, options_.type, time);
    } else if (options_.fetchWith == "xclip") {
      text = outputOf({"xclip", "-selection", "clipboard", "-o"});
      say(text ? "got xclip: " + std::to_string(text->size()) + " bytes" : "refused xclip");
    } else if (options_.fetchWith == "xsel") {
      text = outputOf({"xsel", "--clipboard", "--output"});
      say(text ? "got xsel: " + std::to_string(text->size()) + " bytes" : "refused xsel");
    }
    if (!text) return;
    field_ += *text;
    writeWhole(options_.textFile, field_);
  }

  Options options_;
  Display* display_ = nullptr;
  ::Window window_ = None;
  Display* second_ = nullptr;
  ::Window secondWindow_ = None;
  long strokes_ = 0;
  std::string field_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == "--manager" &&
      (arguments[1] == "owner" || arguments[1] == "watcher")) {
    return runManager(arguments[1]);
  }
  auto options = parse(arguments);
  if (!options) {
    usage();
    return 2;
  }
  return Target(std::move(*options)).run();
}
