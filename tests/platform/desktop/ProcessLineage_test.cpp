/*
 * Checks that ProcessLineage follows a process up through its parents by reading stat files under
 * a proc-style directory. It names each process by pid and start time. Each case writes a fake
 * tree into a fresh temporary directory and asks for the line and for the process's own identity.
 * The line must stop at a missing or unreadable parent, or at a parent that started after its
 * child. It is cut at kMaxDepth when the parents loop.
 */
#include "platform/desktop/x11/ProcessLineage.hpp"

#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using platform::ProcessIdentity;
using platform::ProcessLineage;

// A stat line as the kernel writes it, with the fields this reads (ppid, starttime) set.
std::string statLine(pid_t pid, const std::string& name, pid_t parent, unsigned long start) {
  // pid, the name in parentheses, the state, then the parent as field 4. Filler values stand in
  // fields 5 to 21, and the start time is field 22.
  std::string line = std::to_string(pid) + " (" + name + ") S " + std::to_string(parent);
  for (int field = 5; field < 22; ++field) line += " " + std::to_string(field * 10);
  return line + " " + std::to_string(start) + " 4096 12 0\n";
}

// One file to write at <pid>/stat under the fake directory.
struct Entry {
  pid_t pid;
  std::string stat;
};

TEST(ProcessLineage, FollowsTheParentsUntilTheLineEndsOrCannotBeTrusted) {
  struct Case {
    const char* name;
    std::vector<Entry> proc;
    pid_t asked;
    std::vector<ProcessIdentity> line;
    // The line's length when it is longer than `line`, which it starts with.
    std::size_t length = line.size();
  };
  // In the "newer" case, parent 30 started at 950, after child 40 at 900, so it cannot be the real
  // parent. In the last case, 50 and 51 name each other as parent.
  const Case cases[] = {
      {"up to the first process",
       {{40, statLine(40, "xclip", 30, 900)},
        {30, statLine(30, "target", 1, 500)},
        {1, statLine(1, "init", 0, 1)}},
       40,
       {{40, 900}, {30, 500}, {1, 1}}},
      {"a name with spaces and parentheses",
       {{40, statLine(40, "a) (b c", 30, 900)}, {30, statLine(30, ") x", 0, 500)}},
       40,
       {{40, 900}, {30, 500}}},
      {"a parent that cannot be read ends it",
       {{40, statLine(40, "xclip", 30, 900)}, {30, "unreadable"}},
       40,
       {{40, 900}}},
      {"a parent gone ends it", {{40, statLine(40, "xclip", 30, 900)}}, 40, {{40, 900}}},
      {"a parent that started after its child took over a gone one's id",
       {{40, statLine(40, "xclip", 30, 900)},
        {30, statLine(30, "newer", 1, 950)},
        {1, statLine(1, "init", 0, 1)}},
       40,
       {{40, 900}}},
      {"the process itself gone", {{30, statLine(30, "target", 1, 500)}}, 40, {}},
      {"a line that does not end is cut at the bound",
       {{50, statLine(50, "a", 51, 700)}, {51, statLine(51, "b", 50, 700)}},
       50,
       {{50, 700}, {51, 700}, {50, 700}},
       ProcessLineage::kMaxDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir proc;
    for (const Entry& entry : c.proc) {
      testsupport::writeFile(proc / std::to_string(entry.pid) / "stat", entry.stat);
    }
    const auto line = ProcessLineage::of(c.asked, proc.path());
    EXPECT_EQ(line.size(), c.length);
    EXPECT_EQ(std::vector<ProcessIdentity>(line.begin(),
                                           line.begin() + std::min(line.size(), c.line.size())),
              c.line);
    const auto self = ProcessLineage::identify(c.asked, proc.path());
    // identify must equal the line's first entry, or be empty when the asked process itself is
    // missing.
    EXPECT_EQ(self, c.line.empty() ? std::nullopt : std::optional(c.line.front()));
  }
}

// Uses the default directory on the running test. The parent must have started no later than the
// test process.
TEST(ProcessLineage, ThisProcessDescendsFromItsParent) {
  const auto line = ProcessLineage::of(getpid());
  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line[0].pid, getpid());
  EXPECT_EQ(line[1].pid, getppid());
  EXPECT_LE(line[1].startTicks, line[0].startTicks);
  EXPECT_EQ(ProcessLineage::identify(getpid()), line[0]);
}

}  // namespace
