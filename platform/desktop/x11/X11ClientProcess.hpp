#pragma once
// Which process an X client runs in, as the X server saw it connect: the X-Resource
// extension (version 1.2 or later) names the process of the client that any resource id
// (a window, say) belongs to. The server knows it for clients on this machine only.
// Asks on a display connection of its own (DISPLAY), opened at the first question; the
// questions name a client by the bits of an id that say whose it is, so an id that is gone
// causes no error. Owns its connection. Thread safety: one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

class X11ClientProcess {
 public:
  X11ClientProcess();
  ~X11ClientProcess();
  X11ClientProcess(const X11ClientProcess&) = delete;
  X11ClientProcess& operator=(const X11ClientProcess&) = delete;

  // The process id of the client now connected that `resource` belongs to; nothing when the
  // server cannot tell (no display, no X-Resource 1.2, a client elsewhere, no such client).
  std::optional<pid_t> processOf(std::uint32_t resource);

 private:
  struct Connection;
  Connection* connection();
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform
