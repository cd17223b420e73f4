// The forge command's answers to a user who asks how to use it, or gets it wrong.

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

TEST(ForgeCommand, HelpPrintsTheUsageAndMistakesSayWhatIsWrong) {
  const std::string forge = FORGE_PROGRAM;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    testing::Matcher<const std::string&> output;
    testing::Matcher<const std::string&> errorOutput;
  };
  const std::string usage = "usage: forge set [--layout v2|v3|fused]";
  const Case cases[] = {
      {"--help", {"forge", "--help"}, 0, StartsWith(usage), IsEmpty()},
      {"-h", {"forge", "-h"}, 0, StartsWith(usage), IsEmpty()},
      {"help", {"forge", "help"}, 0, StartsWith(usage), IsEmpty()},
      {"set --help", {"forge", "set", "--help"}, 0, StartsWith(usage), IsEmpty()},
      {"recording -h among options",
       {"forge", "recording", "--layout", "v3", "-h"},
       0,
       StartsWith(usage),
       IsEmpty()},
      {"an option without its value",
       {"forge", "set", "--layout"},
       1,
       IsEmpty(),
       HasSubstr("forge: --layout needs a value")},
      {"nothing", {"forge"}, 1, IsEmpty(), StartsWith(usage)},
      {"an unknown command",
       {"forge", "frobnicate"},
       1,
       IsEmpty(),
       HasSubstr("forge: Unknown command \"frobnicate\" (set, recording, expect; --help for the "
                 "usage)\n")},
      {"unknown weights",
       {"forge", "set", "--kind", "conformer", "--weights", "dense", "store"},
       1,
       IsEmpty(),
       HasSubstr("forge: Unknown weights \"dense\" (made, blob)\n")},
  };
  testsupport::TempDir temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = testsupport::runProgram(
        forge, c.arguments, {{"HOME", temp.path().string()}, {"OPENBLAS_NUM_THREADS", "1"}},
        temp.path());
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.output, c.output);
    EXPECT_THAT(result.errorOutput, c.errorOutput);
  }
}

}  // namespace
