#pragma once
// The line of processes that started a process, as /proc shows it: the process itself, its
// parent, the parent's parent, and so on. A process is named by its id together with the
// time it started, since an id is given to another process once its own has ended.
// For telling whether an X client's process was started by an application's (a helper
// program pasting for it). Holds nothing. Thread safety: any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

namespace platform {

struct ProcessIdentity {
  pid_t pid = 0;
  // When it started, in clock ticks since the system booted (/proc/<pid>/stat's starttime).
  std::uint64_t startTicks = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ProcessIdentity& p) {
    return out << p.pid << "@" << p.startTicks;
  }
};

struct ProcessLineage {
  // The longest line followed: far more than any real line of processes is deep.
  static constexpr int kMaxDepth = 64;

  // The process `pid` now; nothing when its entry cannot be read (gone, hidden from us).
  static std::optional<ProcessIdentity> identify(pid_t pid,
                                                 const std::filesystem::path& proc = "/proc");
  // The process `pid` and the ones that started it, nearest first. The line ends at the
  // first process of the system (parent 0), before a parent whose entry cannot be read,
  // before a parent that started after its child (its id went to another process since),
  // or after kMaxDepth processes. Empty when the process itself cannot be read.
  static std::vector<ProcessIdentity> of(pid_t pid, const std::filesystem::path& proc = "/proc");
};

}  // namespace platform
