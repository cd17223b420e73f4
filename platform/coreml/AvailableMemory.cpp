/*
 * Reports how much memory the process can still take. It reads MemAvailable from a meminfo text
 * and lowers it to the tightest cgroup v2 limit on the way from the process's own cgroup up to the
 * hierarchy root. bytes() uses the reading that install() put in force; when none is installed, it
 * uses a default built once from default Sources. claim() reserves bytes against that figure, less
 * the bytes of the claims still in force, under gClaimMutex. Each granted Claim gives its bytes
 * back when it is destroyed.
 */
#include "platform/coreml/AvailableMemory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace platform {
namespace {

// Guards only gReading; claim() takes this lock (through bytes()) while holding gClaimMutex, so
// these two locks are always taken in that order.
std::mutex gMutex;
AvailableMemory::Reading gReading;  // guarded by gMutex; empty: the default one
// Held from a claim's reading to its decision, so that claims are judged one at a time.
std::mutex gClaimMutex;
std::uint64_t gClaimed = 0;  // guarded by gClaimMutex: the bytes of the claims in force

std::optional<std::string> readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Skips leading blanks, then parses a decimal prefix and ignores the rest, so " 8000 kB" gives
// 8000; "max", an empty text or a value past 64 bits gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest == text.data()) return std::nullopt;
  return value;
}

// The value after `key` at the start of a line of `text`.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  // Each line is matched on its prefix only; min() lets a last line with no newline end at the
  // text's end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) == key) return number(line.substr(key.size()));
  }
  return std::nullopt;
}

// The v2 cgroup of /proc/self/cgroup's text ("0::/path"), relative to the hierarchy's root.
std::optional<std::filesystem::path> unifiedCgroup(std::string_view text) {
  constexpr std::string_view kKey = "0::/";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The root slash is dropped so that `cgroupRoot / path` appends to the root; std::filesystem's
    // operator/ would replace the left side with an absolute right side.
    if (line.substr(0, kKey.size()) == kKey) return std::filesystem::path(line.substr(kKey.size()));
  }
  return std::nullopt;
}

// Built once, on first use, by a thread-safe static; the reading itself re-reads the files on
// every call.
std::optional<std::uint64_t> defaultReading() {
  static const AvailableMemory::Reading reading = AvailableMemory::fromFiles({});
  return reading();
}

}  // namespace

std::optional<std::uint64_t> AvailableMemory::bytes() {
  Reading reading;
  {
    // The reading is copied under the lock and called outside it, so a slow file read does not
    // block install(), and a reading replaced meanwhile stays valid in the copy.
    std::lock_guard lock(gMutex);
    reading = gReading;
  }
  return reading ? reading() : defaultReading();
}

AvailableMemory::Claim AvailableMemory::claim(std::uint64_t bytes) {
  std::lock_guard lock(gClaimMutex);
  Claim claim;
  // With no figure at all, room_ stays empty and the claim is granted. Example: reading 2 GiB with
  // 1 GiB claimed leaves 1 GiB of room; 600 MiB would leave 424 MiB, below kMargin, so it is
  // refused.
  const auto reading = AvailableMemory::bytes();
  if (reading) claim.room_ = *reading > gClaimed ? *reading - gClaimed : 0;
  claim.granted_ = !claim.room_ || (bytes <= *claim.room_ && *claim.room_ - bytes >= kMargin);
  if (claim.granted_) {
    claim.bytes_ = bytes;
    gClaimed += bytes;
  }
  return claim;
}

AvailableMemory::Claim::Claim(Claim&& other) noexcept
    : granted_(std::exchange(other.granted_, false)),
      bytes_(std::exchange(other.bytes_, 0)),
      room_(other.room_) {}

AvailableMemory::Claim& AvailableMemory::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Moves this claim's bytes into a local, which gives them back when it is destroyed at the end
    // of the block.
    Claim old(std::move(*this));
    granted_ = std::exchange(other.granted_, false);
    bytes_ = std::exchange(other.bytes_, 0);
    room_ = other.room_;
  }
  return *this;
}

AvailableMemory::Claim::~Claim() {
  // Refused, zero-byte and moved-from claims hold nothing, so they skip the lock.
  if (bytes_ == 0) return;
  std::lock_guard lock(gClaimMutex);
  gClaimed -= bytes_;
}

AvailableMemory::Reading AvailableMemory::install(Reading reading) {
  std::lock_guard lock(gMutex);
  return std::exchange(gReading, std::move(reading));
}

AvailableMemory::Reading AvailableMemory::fromFiles(Sources sources) {
  // The lambda owns the sources and reads them afresh on each call; a cgroup room takes the place
  // of the meminfo figure only when it is smaller or meminfo gave nothing.
  return [sources = std::move(sources)]() -> std::optional<std::uint64_t> {
    const auto meminfo = readText(sources.meminfo);
    auto available = meminfo ? fromMeminfo(*meminfo) : std::nullopt;
    const auto self = readText(sources.selfCgroup);
    const auto cgroup = self ? unifiedCgroup(*self) : std::nullopt;
    if (!cgroup) return available;
    const auto room = cgroupRoom(sources.cgroupRoot, sources.cgroupRoot / *cgroup);
    if (room && (!available || *room < *available)) available = room;
    return available;
  };
}

std::optional<std::uint64_t> AvailableMemory::fromMeminfo(std::string_view text) {
  const auto kib = field(text, "MemAvailable:");
  // The kernel writes the line in kB (KiB).
  if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::uint64_t> AvailableMemory::cgroupRoom(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder) {
  const auto top = root.lexically_normal(), start = folder.lexically_normal();
  // A folder outside the root (a path with "..") is not read.
  const auto inside = start.lexically_relative(top);
  // lexically_relative gives an empty path when the two cannot be related (for example, one
  // relative and one absolute).
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  std::optional<std::uint64_t> tightest;
  for (auto at = start;; at = at.parent_path()) {
    // "max" (no limit) or no file: nothing to count here.
    const auto max = readText(at / "memory.max");
    const auto limit = max ? number(*max) : std::nullopt;
    if (limit) {
      const auto currentText = readText(at / "memory.current");
      const auto current = currentText ? number(*currentText) : std::nullopt;
      const auto stat = readText(at / "memory.stat");
      // The trailing space keeps longer keys that share this prefix from matching.
      const auto reclaimable = stat ? field(*stat, "inactive_file ").value_or(0) : 0;
      // Without a current figure the limit is all that is known.
      const std::uint64_t used = current ? *current : 0;
      std::uint64_t room = used < *limit ? *limit - used : 0;
      // Clean page cache counts as room, up to what is in use, but never beyond the limit.
      // Example: limit 4 GiB, current 3 GiB, inactive_file 1.5 GiB gives 1 + 1.5 = 2.5 GiB.
      room = std::min(*limit, room + std::min(reclaimable, used));
      if (!tightest || room < *tightest) tightest = room;
    }
    // Stops at the root, or at the top of the filesystem, where parent_path() no longer changes
    // the path.
    if (at == top || at == at.parent_path()) break;
  }
  return tightest;
}

}  // namespace platform
