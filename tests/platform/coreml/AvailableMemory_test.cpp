// The default reading of the memory available over a fixture /proc and cgroup tree: the
// tightest of MemAvailable and the room under the limits of the process's cgroups, whether
// the memory controller is a v2 hierarchy or a v1 one.

#include "platform/coreml/compute/AvailableMemory.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

using platform::AvailableMemory;

// Shifting an int by 20 stays in range, and multiplying by it as a uint64_t keeps values such as
// 9000 * MiB in 64 bits.
constexpr std::uint64_t MiB = 1 << 20;
// What v1 shows for a cgroup without a limit.
const std::string kV1Unlimited = "9223372036854771712\n";

// Creates the parent folders first, so nested cgroup paths such as v1/slice/app/... can be written
// in one call. The temporary ofstream truncates the file and is flushed when it is destroyed at
// the end of the statement.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Writes a count the way the cgroup files show one, with a trailing newline; for example, bytes(3
// * MiB) gives "3145728\n".
std::string bytes(std::uint64_t n) {
  return std::to_string(n) + "\n";
}

// The v1 memory hierarchy's mount line, the hierarchy's `root` shown at `folder`.
std::string v1Mount(const std::filesystem::path& folder, const std::string& root = "/") {
  // The fields follow the mountinfo layout: mount id, parent id, device, the root within the
  // hierarchy, the mount point, options, an optional field, the "-" separator, the file system
  // type, the source, and the super options. "memory" in the super options marks the memory
  // controller.
  return "35 31 0:32 " + root + " " + folder.string() +
         " rw,relatime shared:9 - cgroup cgroup rw,memory\n";
}

// Each case builds a fresh tree and expects the smallest of MemAvailable and limit minus usage
// over the limited cgroups on the path. In "v1 among other controllers" this is 3072 - (2048 -
// 256) = 1280 MiB, with only total_inactive_file taken off the usage. In "v1 over its limit", a
// usage above the limit gives 0 rather than wrapping.
TEST(AvailableMemory, TheTightestOfMemAvailableAndTheCgroupLimitsHolds) {
  // Written to meminfo below as 8388608 kB; the cases with no usable limit expect exactly this
  // value.
  const std::uint64_t meminfo = 8192 * MiB;
  struct Case {
    const char* name;
    std::string self;  // /proc/self/cgroup
    // Files by path from the fixture's folder: "v2/" is the v2 hierarchy's root, "v1/" the
    // v1 memory hierarchy's mount.
    std::map<std::string, std::string> files;
    std::string mountinfo;  // "" none; "{v1}" stands for the fixture's v1 folder
    std::optional<std::uint64_t> want;
  };
  const std::string v1Line = "{v1}";
  // The cases that expect meminfo show what is ignored: limits shown as unlimited, a cgroup folder
  // without its files, a missing mountinfo, a mount of another controller, a cgroup outside the
  // mounted root, and a path that climbs out with "..".
  const Case cases[] = {
      {"v2 only",
       "0::/app\n",
       {{"v2/app/memory.max", bytes(3072 * MiB)}, {"v2/app/memory.current", bytes(1024 * MiB)}},
       "",
       2048 * MiB},
      {"v1 only",
       "4:memory:/app\n0::/\n",
       {{"v1/app/memory.limit_in_bytes", bytes(3072 * MiB)},
        {"v1/app/memory.usage_in_bytes", bytes(1024 * MiB)}},
       v1Line,
       2048 * MiB},
      {"v1 among other controllers, its page cache reclaimable",
       "5:cpu,memory:/app\n",
       {{"v1/app/memory.limit_in_bytes", bytes(3072 * MiB)},
        {"v1/app/memory.usage_in_bytes", bytes(2048 * MiB)},
        {"v1/app/memory.stat",
         "inactive_file 1\ntotal_active_file 5\ntotal_inactive_file " + bytes(256 * MiB)}},
       v1Line,
       1280 * MiB},
      {"a tighter v1 limit above the process's cgroup",
       "4:memory:/slice/app\n",
       {{"v1/slice/memory.limit_in_bytes", bytes(1536 * MiB)},
        {"v1/slice/memory.usage_in_bytes", bytes(1024 * MiB)},
        {"v1/slice/app/memory.limit_in_bytes", kV1Unlimited},
        {"v1/slice/app/memory.usage_in_bytes", bytes(1000 * MiB)}},
       v1Line,
       512 * MiB},
      {"both, v1 tighter",
       "4:memory:/app\n0::/app\n",
       {{"v2/app/memory.max", bytes(4096 * MiB)},
        {"v2/app/memory.current", bytes(1024 * MiB)},
        {"v1/app/memory.limit_in_bytes", bytes(2048 * MiB)},
        {"v1/app/memory.usage_in_bytes", bytes(1024 * MiB)}},
       v1Line,
       1024 * MiB},
      {"both, v2 tighter",
       "4:memory:/app\n0::/app\n",
       {{"v2/app/memory.max", bytes(1536 * MiB)},
        {"v2/app/memory.current", bytes(1024 * MiB)},
        {"v1/app/memory.limit_in_bytes", bytes(2048 * MiB)},
        {"v1/app/memory.usage_in_bytes", bytes(1024 * MiB)}},
       v1Line,
       512 * MiB},
      {"v1 over its limit",
       "4:memory:/app\n",
       {{"v1/app/memory.limit_in_bytes", bytes(1024 * MiB)},
        {"v1/app/memory.usage_in_bytes", bytes(2048 * MiB)}},
       v1Line,
       0},
      {"v1 and v2 without limits",
       "4:memory:/app\n0::/app\n",
       {{"v2/app/memory.max", "max\n"},
        {"v2/app/memory.current", bytes(1024 * MiB)},
        {"v1/memory.limit_in_bytes", kV1Unlimited},
        {"v1/memory.usage_in_bytes", bytes(9000 * MiB)},
        {"v1/app/memory.limit_in_bytes", kV1Unlimited},
        {"v1/app/memory.usage_in_bytes", bytes(1024 * MiB)}},
       v1Line,
       meminfo},
      {"a v1 limit without its usage",
       "4:memory:/app\n",
       {{"v1/app/memory.limit_in_bytes", bytes(1024 * MiB)}},
       v1Line,
       1024 * MiB},
      {"a v1 cgroup without files",
       "4:memory:/app\n",
       {{"v1/other/memory.limit_in_bytes", bytes(1024 * MiB)}},
       v1Line,
       meminfo},
      {"no mountinfo",
       "4:memory:/app\n",
       {{"v1/app/memory.limit_in_bytes", bytes(1024 * MiB)}},
       "",
       meminfo},
      {"a v1 mount of another controller",
       "4:memory:/app\n",
       {{"v1/app/memory.limit_in_bytes", bytes(1024 * MiB)}},
       "32 31 0:29 / {v1dir} rw,relatime - cgroup cgroup rw,cpu\n",
       meminfo},
      {"a container's mount of its own part of the hierarchy",
       "4:memory:/docker/abc\n",
       {{"v1/memory.limit_in_bytes", bytes(1024 * MiB)},
        {"v1/memory.usage_in_bytes", bytes(256 * MiB)}},
       "{v1:/docker/abc}",
       768 * MiB},
      {"a cgroup outside the mounted part",
       "4:memory:/elsewhere\n",
       {{"v1/memory.limit_in_bytes", bytes(1024 * MiB)}},
       "{v1:/docker/abc}",
       meminfo},
      {"a v1 path out of the hierarchy",
       "4:memory:/../outside\n",
       {{"outside/memory.limit_in_bytes", bytes(0)}},
       v1Line,
       meminfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary folder for each case keeps one case's files from being seen by the next.
    testsupport::TempDir temp;
    const auto folder = temp.path();
    // MemTotal (16 GiB) differs from MemAvailable (8 GiB), so reading the wrong field would change
    // every result that expects meminfo.
    writeFile(folder / "meminfo",
              "MemTotal: 16777216 kB\nMemAvailable: " + std::to_string(meminfo / 1024) + " kB\n");
    writeFile(folder / "self", c.self);
    // Both hierarchy roots exist in every case, so the cases vary which files are present, not
    // whether the folders are.
    std::filesystem::create_directories(folder / "v1");
    std::filesystem::create_directories(folder / "v2");
    for (const auto& [path, text] : c.files) writeFile(folder / path, text);
    std::string mountinfo = c.mountinfo;
    // Placeholders are resolved here because the temporary folder's path is only known now.
    // "{v1:/docker/abc}" gives a mount whose root is /docker/abc, so cgroup /docker/abc maps to
    // v1/ itself, giving 1024 - 256 = 768 MiB.
    if (mountinfo == "{v1}") mountinfo = v1Mount(folder / "v1");
    if (mountinfo == "{v1:/docker/abc}") mountinfo = v1Mount(folder / "v1", "/docker/abc");
    if (const auto at = mountinfo.find("{v1dir}"); at != std::string::npos)
      mountinfo.replace(at, 7, (folder / "v1").string());
    // An empty mountinfo leaves the file absent, which the "no mountinfo" case relies on.
    if (!mountinfo.empty()) writeFile(folder / "mountinfo", mountinfo);
    // The four paths are meminfo, the process's cgroup list, the v2 root and mountinfo. The static
    // bytes() below is checked while `reading` is in scope.
    const AvailableMemory::Scoped reading(AvailableMemory::fromFiles(
        {folder / "meminfo", folder / "self", folder / "v2", folder / "mountinfo"}));
    EXPECT_EQ(AvailableMemory::bytes(), c.want);
  }
}

// The kernel escapes spaces in a mount's folder.
TEST(AvailableMemory, AV1MountWhoseFolderHoldsASpaceIsFound) {
  testsupport::TempDir temp;
  const auto folder = temp.path() / "cgroup memory";
  writeFile(temp.path() / "meminfo", "MemAvailable: 8388608 kB\n");
  writeFile(temp.path() / "self", "4:memory:/app\n");
  writeFile(folder / "app" / "memory.limit_in_bytes", bytes(1024 * MiB));
  std::string escaped = folder.string();
  // mountinfo writes a space in a path as the octal escape \040, so the folder is only found if
  // the reading unescapes it.
  escaped.replace(escaped.find(' '), 1, "\\040");
  writeFile(temp.path() / "mountinfo",
            "35 31 0:32 / " + escaped + " rw,relatime - cgroup cgroup rw,memory\n");
  const AvailableMemory::Scoped reading(
      AvailableMemory::fromFiles({temp.path() / "meminfo", temp.path() / "self", temp.path() / "v2",
                                  temp.path() / "mountinfo"}));
  // The folder has a limit but no usage file, so, as in "a v1 limit without its usage", the limit
  // itself is the room.
  EXPECT_EQ(AvailableMemory::bytes(), 1024 * MiB);
}

}  // namespace
