// The forge command's answers to a user who asks how to use it, or gets it wrong.

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// Runs the forge program once per case and checks its exit status, standard output and standard
// error separately. Help requests exit 0 and print the usage on standard output only. Mistakes
// exit 1, leave standard output empty and explain the problem on standard error. A bare "forge"
// prints the usage on standard error.
TEST(ForgeCommand, HelpPrintsTheUsageAndMistakesSayWhatIsWrong) {
  const std::string forge = FORGE_PROGRAM;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    testing::Matcher<const std::string&> output;
    testing::Matcher<const std::string&> errorOutput;
  };
  // Every help answer begins with this line, so the cases match a prefix instead of the whole
  // usage text.
  const std::string usage = "usage: forge set [--layout v2|v3|fused]";
  testsupport::TempDir temp;
  // refused appears only in cases that must fail, so its absence at the end shows a failing
  // command writes nothing; written and set are the two successful outputs.
  const std::string refused = (temp / "m.nemo").string(), written = (temp / "t.nemo").string();
  const std::string set = (temp / "set").string();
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
       HasSubstr("forge: Unknown command \"frobnicate\" (set, recording, expect, checkpoint, "
                 "checkpoint-set; --help for the usage)\n")},
      {"unknown weights",
       {"forge", "set", "--kind", "conformer", "--weights", "dense", "store"},
       1,
       IsEmpty(),
       HasSubstr("forge: Unknown weights \"dense\" (made, blob)\n")},
      {"a checkpoint of an unknown shape",
       {"forge", "checkpoint", "--shape", "v4", "--out", refused},
       1,
       IsEmpty(),
       HasSubstr("forge: Unknown shape \"v4\" (v2, v3, tiny)\n")},
      {"a checkpoint of an unknown dtype",
       {"forge", "checkpoint", "--shape", "tiny", "--dtype", "int8", "--out", refused},
       1,
       IsEmpty(),
       HasSubstr("forge: Unknown dtype \"int8\" (float32, float16, bfloat16)\n")},
      {"a checkpoint without a file",
       {"forge", "checkpoint", "--shape", "tiny"},
       1,
       IsEmpty(),
       HasSubstr("forge: checkpoint needs --out <file.nemo>\n")},
      {"layers that are no number",
       {"forge", "checkpoint", "--shape", "tiny", "--layers", "2x", "--out", refused},
       1,
       IsEmpty(),
       HasSubstr("forge: --layers needs a whole number\n")},
      {"a tiny checkpoint",
       {"forge", "checkpoint", "--shape", "tiny", "--layers", "1", "--gzip", "--out", written},
       0,
       testing::Eq(written + "\n"),
       IsEmpty()},
      {"a checkpoint set without a folder",
       {"forge", "checkpoint-set", "--shape", "tiny", "extra"},
       1,
       IsEmpty(),
       HasSubstr("forge: checkpoint-set takes --out <set folder>, no other argument\n")},
      {"a tiny checkpoint's set",
       {"forge", "checkpoint-set", "--shape", "tiny", "--layers", "1", "--out", set},
       0,
       testing::Eq(set + "\n"),
       IsEmpty()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument list includes the program name as its first element. HOME points at the
    // temporary folder, OpenBLAS is limited to one thread, and the working directory is the
    // temporary folder.
    const auto result = testsupport::runProgram(
        forge, c.arguments, {{"HOME", temp.path().string()}, {"OPENBLAS_NUM_THREADS", "1"}},
        temp.path());
    // A wrong status or output in one case is recorded without stopping the loop, so every case is
    // checked.
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.output, c.output);
    EXPECT_THAT(result.errorOutput, c.errorOutput);
  }
  // Only the checkpoint asked for right was written; it starts as gzip does.
  EXPECT_FALSE(std::filesystem::exists(refused));
  EXPECT_EQ(testsupport::readFile(written).substr(0, 2), "\x1F\x8B");
  // The successful checkpoint-set case must leave the four models' coremldata.bin files and the
  // vocabulary file as regular files.
  for (const char* file : {"Preprocessor.mlmodelc/coremldata.bin",
                           "Encoder.mlmodelc/coremldata.bin", "Decoder.mlmodelc/coremldata.bin",
                           "JointDecision.mlmodelc/coremldata.bin", "parakeet_vocab.json"})
    EXPECT_TRUE(std::filesystem::is_regular_file(temp / "set" / file)) << file;
}

}  // namespace
