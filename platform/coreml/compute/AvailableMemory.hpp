#pragma once
// The memory the machine can still give the process without swapping or waking the OOM
// killer: MemAvailable of /proc/meminfo (free memory plus what the kernel can reclaim, such
// as clean page cache), and, where the process's cgroup or one above it sets a limit (v2's
// memory.max, or v1's memory.limit_in_bytes where the memory controller is a v1 hierarchy),
// no more than the room left under the tightest one. A load claims its copies of weights
// from the file against it before it makes them (claim()): the reading and the claim are
// one step for the process, and what earlier claims still hold counts as taken, so two
// loads at once cannot both pass on one reading. Tests install a reading of their own
// (fromFiles() reads a fixture folder), so none depends on the host.
// Thread safety: every operation may be called from any thread.

#include <cstdint>
#include <filesystem>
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

  // Where the default reading looks.
  struct Sources {
    std::filesystem::path meminfo = "/proc/meminfo";
    // The process's cgroups ("0::/path" is the v2 one, "4:memory:/path" a v1 one) and the
    // v2 hierarchy's mount.
    std::filesystem::path selfCgroup = "/proc/self/cgroup";
    std::filesystem::path cgroupRoot = "/sys/fs/cgroup";
    // The process's mounts, where the v1 memory hierarchy is found.
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
  };

  // Bytes claimed until the claim is dropped (once the copies are made, the reading shows
  // them), or nothing when the room does not hold them and the margin.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    bool granted() const noexcept { return granted_; }
    // The room the claim was judged against: the reading less the other claims in force;
    // nothing when there was no reading (which does not stop the copies).
    std::optional<std::uint64_t> room() const noexcept { return room_; }

   private:
    friend class AvailableMemory;
    bool granted_ = false;
    std::uint64_t bytes_ = 0;  // held while granted
    std::optional<std::uint64_t> room_;
  };

  // The reading in force; nothing when it cannot be had (no /proc, no such line).
  static std::optional<std::uint64_t> bytes();
  // Reads, and grants `bytes` when they and kMargin fit in the reading less what the claims
  // in force hold (or when there is no reading), in one step.
  static Claim claim(std::uint64_t bytes);
  // Installs a reading (an empty one restores the default). Returns the previous one.
  static Reading install(Reading reading);
  // The default reading over these files: MemAvailable, then no more than the room under
  // any limit of the process's v2 cgroup or v1 memory cgroup and those above them.
  static Reading fromFiles(Sources sources);
  // The MemAvailable line of a /proc/meminfo text, in bytes.
  static std::optional<std::uint64_t> fromMeminfo(std::string_view text);
  // The room under the tightest limit of a v2 cgroup folder and those above it, up to
  // `root`: memory.max less memory.current, plus the cgroup's inactive page cache
  // (inactive_file of memory.stat), which the kernel reclaims before it refuses memory;
  // nothing when none sets a limit.
  static std::optional<std::uint64_t> cgroupRoom(const std::filesystem::path& root,
                                                 const std::filesystem::path& folder);
  // The same for a v1 memory cgroup folder: memory.limit_in_bytes less memory.usage_in_bytes,
  // plus total_inactive_file (or inactive_file) of memory.stat.
  static std::optional<std::uint64_t> cgroupV1Room(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder);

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
