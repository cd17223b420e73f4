#include "platform/coreml/compute/AvailableMemory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

namespace platform {
namespace {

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

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest == text.data()) return std::nullopt;
  return value;
}

// The value after `key` at the start of a line of `text`.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) == key) return number(line.substr(key.size()));
  }
  return std::nullopt;
}

// The lines of a text, without their ends.
template <typename Each>
void forLines(std::string_view text, Each&& each) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    each(text.substr(at, end - at));
    at = end + 1;
  }
}

// Whether a comma list holds `item`.
bool listHas(std::string_view list, std::string_view item) {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

// The cgroup of /proc/self/cgroup's text in the hierarchy whose controllers hold
// `controller` ("4:memory:/path"), or in the v2 one for an empty `controller` ("0::/path"),
// relative to the hierarchy's root.
std::optional<std::filesystem::path> selfCgroup(std::string_view text,
                                                std::string_view controller) {
  std::optional<std::filesystem::path> found;
  forLines(text, [&](std::string_view line) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (found || second == std::string_view::npos) return;
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    const bool wanted = controller.empty() ? line.substr(0, first) == "0" && controllers.empty()
                                           : listHas(controllers, controller);
    if (wanted && path.substr(0, 1) == "/") found = std::filesystem::path(path.substr(1));
  });
  return found;
}

// A field of /proc/self/mountinfo, whose spaces, tabs, newlines and backslashes the kernel
// writes as octal escapes.
std::string unescaped(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto octal = [&](std::size_t at) { return raw[at] >= '0' && raw[at] <= '7'; };
    if (raw[i] == '\\' && i + 3 < raw.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text.push_back(
          static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(raw[i]);
    }
  }
  return text;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Where a v1 hierarchy whose controllers hold `controller` is mounted, by a mountinfo text:
// the mount's folder and the folder of the hierarchy it shows.
struct Mount {
  std::filesystem::path folder, root;
};
std::optional<Mount> v1Mount(std::string_view mountinfo, std::string_view controller) {
  std::optional<Mount> found;
  forLines(mountinfo, [&](std::string_view line) {
    // "36 25 0:32 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory"
    const auto fields = words(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (found || dash - fields.begin() < 6 || fields.end() - dash < 4) return;
    if (dash[1] != "cgroup" || !listHas(dash[3], controller)) return;
    found = Mount{unescaped(fields[4]), unescaped(fields[3])};
  });
  return found;
}

// The room under the tightest limit of a cgroup folder and those above it, up to `root`, by
// the files of one version.
struct Files {
  const char* limit;
  const char* usage;
  std::vector<std::string_view> reclaimable;  // keys of memory.stat, the first present counts
};
std::optional<std::uint64_t> roomUnder(const std::filesystem::path& root,
                                       const std::filesystem::path& folder, const Files& files) {
  const auto top = root.lexically_normal(), start = folder.lexically_normal();
  // A folder outside the root (a path with "..") is not read.
  const auto inside = start.lexically_relative(top);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  std::optional<std::uint64_t> tightest;
  for (auto at = start;; at = at.parent_path()) {
    // No limit ("max" in v2) or no file: nothing to count. v1 writes no limit as a figure
    // past any memory, whose room then exceeds every other.
    const auto limitText = readText(at / files.limit);
    const auto limit = limitText ? number(*limitText) : std::nullopt;
    if (limit) {
      const auto usageText = readText(at / files.usage);
      const auto usage = usageText ? number(*usageText) : std::nullopt;
      const auto stat = readText(at / "memory.stat");
      std::uint64_t reclaimable = 0;
      for (const auto key : files.reclaimable) {
        const auto value = stat ? field(*stat, key) : std::nullopt;
        if (value) {
          reclaimable = *value;
          break;
        }
      }
      // Without a usage figure the limit is all that is known.
      const std::uint64_t used = usage ? *usage : 0;
      std::uint64_t room = used < *limit ? *limit - used : 0;
      room = std::min(*limit, room + std::min(reclaimable, used));
      if (!tightest || room < *tightest) tightest = room;
    }
    if (at == top || at == at.parent_path()) break;
  }
  return tightest;
}

std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<std::uint64_t> defaultReading() {
  static const AvailableMemory::Reading reading = AvailableMemory::fromFiles({});
  return reading();
}

}  // namespace

std::optional<std::uint64_t> AvailableMemory::bytes() {
  Reading reading;
  {
    std::lock_guard lock(gMutex);
    reading = gReading;
  }
  return reading ? reading() : defaultReading();
}

AvailableMemory::Claim AvailableMemory::claim(std::uint64_t bytes) {
  std::lock_guard lock(gClaimMutex);
  Claim claim;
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
    Claim old(std::move(*this));
    granted_ = std::exchange(other.granted_, false);
    bytes_ = std::exchange(other.bytes_, 0);
    room_ = other.room_;
  }
  return *this;
}

AvailableMemory::Claim::~Claim() {
  if (bytes_ == 0) return;
  std::lock_guard lock(gClaimMutex);
  gClaimed -= bytes_;
}

AvailableMemory::Reading AvailableMemory::install(Reading reading) {
  std::lock_guard lock(gMutex);
  return std::exchange(gReading, std::move(reading));
}

AvailableMemory::Reading AvailableMemory::fromFiles(Sources sources) {
  return [sources = std::move(sources)]() -> std::optional<std::uint64_t> {
    const auto meminfo = readText(sources.meminfo);
    auto available = meminfo ? fromMeminfo(*meminfo) : std::nullopt;
    const auto self = readText(sources.selfCgroup);
    if (!self) return available;
    if (const auto cgroup = selfCgroup(*self, ""))
      available = smaller(available, cgroupRoom(sources.cgroupRoot, sources.cgroupRoot / *cgroup));
    const auto memory = selfCgroup(*self, "memory");
    const auto mounts = memory ? readText(sources.mountinfo) : std::nullopt;
    const auto mount = mounts ? v1Mount(*mounts, "memory") : std::nullopt;
    if (mount) {
      // The mount shows its root's part of the hierarchy; the process's cgroup lies below it.
      const auto below = ("/" / *memory).lexically_normal().lexically_relative(mount->root);
      if (!below.empty() && *below.begin() != "..")
        available = smaller(available, cgroupV1Room(mount->folder, mount->folder / below));
    }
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
  return roomUnder(root, folder, {"memory.max", "memory.current", {"inactive_file "}});
}

std::optional<std::uint64_t> AvailableMemory::cgroupV1Room(const std::filesystem::path& root,
                                                           const std::filesystem::path& folder) {
  // v1 counts a cgroup's usage with its descendants', and its page cache as total_ figures.
  return roomUnder(root, folder,
                   {"memory.limit_in_bytes",
                    "memory.usage_in_bytes",
                    {"total_inactive_file ", "inactive_file "}});
}

}  // namespace platform
