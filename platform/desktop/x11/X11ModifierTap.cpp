#include "platform/desktop/x11/X11ModifierTap.hpp"

#include "platform/desktop/LinuxKeyCodes.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/ModifierState.hpp"
#include "platform/desktop/x11/X11Session.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

struct X11ModifierTap::Shared {
  mutable std::mutex mutex;
  ModifierState state;           // guarded by mutex
  Callback callback;             // guarded by mutex
  bool installed = false;        // guarded by mutex
  bool enabled = false;          // guarded by mutex
  std::uint64_t generation = 0;  // guarded by mutex; grows at every create
  // The server's keymap, asked on the reader's connection by its thread: queries asked and
  // answered so far (an answer counts for every query asked before it was sought), and the
  // latest answer. Waited for on `answered`.
  std::condition_variable answered;
  std::uint64_t queriesAsked = 0;     // guarded by mutex
  std::uint64_t queriesAnswered = 0;  // guarded by mutex
  char keymap[32] = {};               // guarded by mutex
  bool readerRunning = false;         // guarded by mutex
};

struct X11ModifierTap::Connection {
  Display* display = nullptr;
  int xinputOpcode = 0;
  int xtestKeyboard = -1;  // the device XTEST injections come from
  int wake[2] = {-1, -1};  // a byte on wake[1] stops the reader

  ~Connection() {
    if (display) XCloseDisplay(display);
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }
};

namespace {

// The bytes a wake pipe carries to the reader.
constexpr char kStopReading = 1;
constexpr char kQueryKeymap = 2;

// Seeds the state from the keys down now; the keycodes of all of them.
std::vector<int> seedState(Display* display, ModifierState& state) {
  state.clear();
  std::vector<int> down;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  for (int keycode = 8; keycode < 256; ++keycode) {
    if (!(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
    down.push_back(keycode);
    const auto mac = macKeyCodeForX11Keycode(keycode);
    if (mac && ModifierState::isModifierKey(*mac) && *mac != mac::kCapsLock) state.press(*mac);
  }
  XkbStateRec xkb{};
  if (XkbGetState(display, XkbUseCoreKbd, &xkb) == Success) {
    state.setCapsLocked((xkb.locked_mods & LockMask) != 0);
  }
  return down;
}

// X errors reach one handler for the whole process, at the reply that follows the request
// they answer. While a trap is set, the first error of its connection is kept, and any
// other error goes on to the handler the trap replaced.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display) : display_(display) {
    current_.store(this);
    previous_.store(XSetErrorHandler(&XErrorTrap::handle));
  }
  ~XErrorTrap() {
    XSetErrorHandler(previous_.load());
    current_.store(nullptr);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the replies of every request made so far; the code of the first error of
  // this connection since the trap was set, or Success.
  int sync() {
    XSync(display_, False);
    return errorCode_;
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    XErrorTrap* trap = current_.load();
    if (trap && display == trap->display_) {
      if (trap->errorCode_ == Success) trap->errorCode_ = event->error_code;
      return 0;
    }
    const XErrorHandler previous = previous_.load();
    return previous ? previous(display, event) : 0;
  }

  static inline std::atomic<XErrorTrap*> current_{nullptr};
  static inline std::atomic<XErrorHandler> previous_{nullptr};
  Display* display_;
  int errorCode_ = Success;  // written by the handler, on the thread that reads replies: ours
};

// Why the selection of the raw key events failed: from what XISelectEvents returned, libXi's
// own status for a request it would not send (NoSuchExtension when the display has no
// XInput, -1 for a mask it will not send), or else from the X error the server answered.
std::string selectionFailure(Display* display, int status, int errorCode) {
  if (status == NoSuchExtension) return "XISelectEvents failed: the X display has no XInput";
  if (status != Success) {
    return "XISelectEvents failed: libXi refused the request (status " + std::to_string(status) +
           ")";
  }
  char text[256] = {};
  XGetErrorText(display, errorCode, text, sizeof text);
  return "XISelectEvents failed: " + std::string(text);
}

int selectRawKeyEvents(Display* display, ::Window root) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  return XISelectEvents(display, root, &mask, 1);
}

}  // namespace

X11ModifierTap::X11ModifierTap(MainQueue& mainQueue, std::shared_ptr<X11InjectionLedger> ledger,
                               SystemCalls calls)
    : mainQueue_(mainQueue),
      ledger_(std::move(ledger)),
      calls_(std::move(calls)),
      shared_(std::make_shared<Shared>()) {}

X11ModifierTap::~X11ModifierTap() {
  invalidate();
}

bool X11ModifierTap::fail(std::string failure) {
  failure_ = std::move(failure);
  return false;
}

bool X11ModifierTap::create(Callback callback) {
  failure_.clear();
  if (!callback) return fail("no callback to deliver the keys to");
  if (connection_) return fail("the key watch is already installed");
  // Under Wayland an X11 client only hears keys while one of its own windows has focus.
  if (X11Session::isWayland()) return fail("this is a Wayland session");
  auto connection = std::make_unique<Connection>();
  connection->display = X11Session::open();
  if (!connection->display) return fail("the X display cannot be opened");
  const auto opcode = X11Session::xinput21Opcode(connection->display);
  if (!opcode) return fail("the X display does not offer XInput 2.1");
  connection->xinputOpcode = *opcode;
  const int piped = calls_.pipe2 ? calls_.pipe2(connection->wake, O_CLOEXEC | O_NONBLOCK)
                                 : ::pipe2(connection->wake, O_CLOEXEC | O_NONBLOCK);
  if (piped != 0) return fail(std::string("pipe2 failed: ") + std::strerror(errno));

  Display* display = connection->display;
  int selected = Success;
  int errorCode = Success;
  {
    XErrorTrap trap(display);
    selected = calls_.selectRawKeyEvents
                   ? calls_.selectRawKeyEvents(display, DefaultRootWindow(display))
                   : selectRawKeyEvents(display, DefaultRootWindow(display));
    errorCode = trap.sync();
  }
  if (selected != Success || errorCode != Success)
    return fail(selectionFailure(display, selected, errorCode));
  connection->xtestKeyboard = X11Session::xtestKeyboard(display).value_or(-1);
  {
    std::lock_guard lock(shared_->mutex);
    const auto down = seedState(display, shared_->state);
    if (ledger_) ledger_->startListening(down);
    shared_->callback = std::move(callback);
    shared_->installed = true;
    shared_->enabled = true;
    shared_->readerRunning = true;
    ++shared_->generation;
  }
  XSync(display, False);
  connection_ = std::move(connection);
  reader_ = std::thread([this, c = connection_.get()] { readEvents(c); });
  return true;
}

void X11ModifierTap::setEnabled(bool enabled) {
  std::lock_guard lock(shared_->mutex);
  shared_->enabled = enabled;
}

void X11ModifierTap::invalidate() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->installed = false;
    shared_->enabled = false;
    shared_->callback = nullptr;
  }
  if (!connection_) return;
  if (ledger_) ledger_->stopListening();
  [[maybe_unused]] const auto written = write(connection_->wake[1], &kStopReading, 1);
  if (reader_.joinable()) reader_.join();
  connection_.reset();
}

bool X11ModifierTap::isKeyDown(int macKeyCode) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->installed && shared_->state.isDown(macKeyCode);
}

bool X11ModifierTap::queryKeyDown(int macKeyCode) const {
  char keys[32] = {};
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->installed) return false;
    // The reader's connection belongs to its thread: it asks there. A server that does not
    // answer in time (stopped, or too busy) leaves the events read so far to tell.
    const std::uint64_t query = ++shared_->queriesAsked;
    const bool asked = shared_->readerRunning && write(connection_->wake[1], &kQueryKeymap, 1) == 1;
    const auto bound = std::chrono::duration<double>(keymapQueryBound);
    if (!asked ||
        !shared_->answered.wait_for(
            lock, bound,
            [&] { return shared_->queriesAnswered >= query || !shared_->readerRunning; }) ||
        shared_->queriesAnswered < query) {
      return shared_->state.isDown(macKeyCode);
    }
    std::memcpy(keys, shared_->keymap, sizeof keys);
  }
  for (int keycode = 8; keycode < 256; ++keycode) {
    if ((keys[keycode / 8] & (1 << (keycode % 8))) &&
        macKeyCodeForX11Keycode(keycode) == macKeyCode)
      return true;
  }
  return false;
}

std::uint64_t X11ModifierTap::currentFlags() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.flags();
}

void X11ModifierTap::readEvents(Connection* connection) {
  Display* display = connection->display;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {connection->wake[0], POLLIN, 0}};
  for (;;) {
    // Events may already sit in Xlib's queue, read along with an earlier reply.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != connection->xinputOpcode) continue;
      if (!XGetEventData(display, cookie)) continue;
      const bool press = cookie->evtype == XI_RawKeyPress;
      if (press || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const int keycode = raw->detail;
        const auto mac = macKeyCodeForX11Keycode(keycode);
        const bool injectedByUs =
            ledger_ &&
            (connection->xtestKeyboard < 0 || raw->sourceid == connection->xtestKeyboard) &&
            ledger_->consume(keycode, press);
        if (ledger_ && !injectedByUs) ledger_->userKey(raw->sourceid, keycode, press);
        if (mac && !injectedByUs) {
          std::optional<ModifierEvent> change;
          std::uint64_t generation = 0;
          bool enabled = false;
          {
            std::lock_guard lock(shared_->mutex);
            change = press ? shared_->state.press(*mac) : shared_->state.release(*mac);
            generation = shared_->generation;
            enabled = shared_->enabled;
          }
          // A change while delivery is off is not seen then, nor later.
          if (change && enabled) {
            mainQueue_.async([shared = shared_, generation, change = *change] {
              Callback callback;
              {
                std::lock_guard lock(shared->mutex);
                if (!shared->installed || !shared->enabled || shared->generation != generation)
                  return;
                callback = shared->callback;
              }
              callback(change);
            });
          }
        }
      }
      XFreeEventData(display, cookie);
    }
    fds[0].revents = 0;
    fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      bool stop = (fds[1].revents & POLLIN) == 0, query = false;
      char bytes[64];
      ssize_t n;
      while ((n = read(connection->wake[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          stop = stop || bytes[i] == kStopReading;
          query = query || bytes[i] == kQueryKeymap;
        }
      }
      if (stop) return endReading();
      if (query) answerKeymapQuery(display);
    }
    // The server went away.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return endReading();
  }
}

void X11ModifierTap::answerKeymapQuery(_XDisplay* display) {
  std::uint64_t asked = 0;
  {
    std::lock_guard lock(shared_->mutex);
    asked = shared_->queriesAsked;
  }
  char keys[32] = {};
  XQueryKeymap(display, keys);
  {
    std::lock_guard lock(shared_->mutex);
    std::memcpy(shared_->keymap, keys, sizeof keys);
    shared_->queriesAnswered = asked;
  }
  shared_->answered.notify_all();
}

void X11ModifierTap::endReading() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->readerRunning = false;
  }
  shared_->answered.notify_all();
}

}  // namespace platform
