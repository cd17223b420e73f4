#include "platform/desktop/x11/X11ClientProcess.hpp"

#include "platform/desktop/x11/X11Session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace platform {

struct X11ClientProcess::Connection {
  Display* display = nullptr;
  // Whether the server answers the question at all.
  bool tells = false;

  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

X11ClientProcess::X11ClientProcess() = default;

X11ClientProcess::~X11ClientProcess() = default;

X11ClientProcess::Connection* X11ClientProcess::connection() {
  if (connection_) return connection_->tells ? connection_.get() : nullptr;
  connection_ = std::make_unique<Connection>();
  connection_->display = X11Session::open();
  Display* display = connection_->display;
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  connection_->tells = XResQueryExtension(display, &event, &error) &&
                       XResQueryVersion(display, &major, &minor) &&
                       (major > 1 || (major == 1 && minor >= 2));
  return connection_->tells ? connection_.get() : nullptr;
}

std::optional<pid_t> X11ClientProcess::processOf(std::uint32_t resource) {
  Connection* c = connection();
  if (!c || resource == 0) return std::nullopt;
  XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<pid_t> pid;
  if (XResQueryClientIds(c->display, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && !pid; ++i) {
      const pid_t found = XResGetClientPid(&values[i]);
      if (found > 0) pid = found;
    }
  }
  if (values) XResClientIdsDestroy(count, values);
  return pid;
}

}  // namespace platform
