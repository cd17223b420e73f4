#include "platform/desktop/x11/ProcessLineage.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace platform {
namespace {

struct StatLine {
  ProcessIdentity self;
  pid_t parent = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid ... starttime ...", the name free text (spaces
// and parentheses included), so the fields are counted from its last ')'.
std::optional<StatLine> readStat(pid_t pid, const std::filesystem::path& proc) {
  std::ifstream file(proc / std::to_string(pid) / "stat");
  if (!file) return std::nullopt;
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string state;
  long long parent = -1;
  fields >> state >> parent;
  // From ppid (field 4) on to starttime (field 22).
  std::string skipped;
  for (int field = 5; field < 22 && fields; ++field) fields >> skipped;
  std::uint64_t startTicks = 0;
  if (!(fields >> startTicks) || parent < 0) return std::nullopt;
  return StatLine{{pid, startTicks}, static_cast<pid_t>(parent)};
}

}  // namespace

std::optional<ProcessIdentity> ProcessLineage::identify(pid_t pid,
                                                        const std::filesystem::path& proc) {
  if (pid <= 0) return std::nullopt;
  auto stat = readStat(pid, proc);
  if (!stat) return std::nullopt;
  return stat->self;
}

std::vector<ProcessIdentity> ProcessLineage::of(pid_t pid, const std::filesystem::path& proc) {
  std::vector<ProcessIdentity> line;
  if (pid <= 0) return line;
  auto stat = readStat(pid, proc);
  while (stat && static_cast<int>(line.size()) < kMaxDepth) {
    line.push_back(stat->self);
    if (stat->parent <= 0) break;
    auto parent = readStat(stat->parent, proc);
    // A parent always started before its child: a later one only took over the id.
    if (parent && parent->self.startTicks > stat->self.startTicks) break;
    stat = parent;
  }
  return line;
}

}  // namespace platform
