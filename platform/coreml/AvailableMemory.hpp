#pragma once
// The memory the machine can still give the process without swapping or waking the OOM
// killer: MemAvailable of /proc/meminfo (free memory plus what the kernel can reclaim, such
// as clean page cache). A load reads it before it copies weights from the file into memory
// of its own. Tests install a reading of their own, so none depends on the host.
// Thread safety: bytes() and install() may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {

class AvailableMemory {
 public:
  using Reading = std::function<std::optional<std::uint64_t>()>;

  // What a load leaves to the rest of the machine: copies are made only when they fit in
  // the memory available less this.
  static constexpr std::uint64_t kMargin = std::uint64_t{512} << 20;

  // The reading in force; nothing when it cannot be had (no /proc, no such line).
  static std::optional<std::uint64_t> bytes();
  // Installs a reading (an empty one restores /proc/meminfo's). Returns the previous one.
  static Reading install(Reading reading);
  // The MemAvailable line of a /proc/meminfo text, in bytes.
  static std::optional<std::uint64_t> fromMeminfo(std::string_view text);

  // Installs a reading for its lifetime, then the one before again.
  class Scoped {
   public:
    explicit Scoped(Reading reading) : previous_(install(std::move(reading))) {}
    ~Scoped() { install(std::move(previous_)); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    Reading previous_;
  };
};

}  // namespace platform
