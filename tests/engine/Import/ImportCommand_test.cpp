// The import command as a user runs it: a checkpoint of a version's widths (one conformer
// layer, so that it is small) imported into a store of the test's own, and a checkpoint of
// no version's shape refused with one line.

#include "engine/ModelNames.hpp"
#include "tools/forge/SyntheticCheckpoint.hpp"

#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// Single-quotes a path for the shell command line, so a path with spaces reaches the command as
// one argument.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// One layer keeps the checkpoint small while every other width stays v2's. No --version is passed,
// so the command must tell the version from the shape alone.
TEST(ImportCommand, ImportsACheckpointAsTheVersionItsShapeIs) {
  testsupport::TempDir dir;
  forge::SyntheticCheckpointOptions options;
  options.layers = 1;
  forge::SyntheticCheckpoint::write(dir / "v2.nemo", korvane::conformer::SetShape::v2(), options);
  const auto run =
      testsupport::runCommand(std::string(KORVANE_IMPORT_COMMAND) + " " + quoted(dir / "v2.nemo") +
                              " --store " + quoted(dir / "Models"));
  // status is a wait status. The command must exit normally with 0, and its output is printed if
  // it does not.
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  const fs::path set = dir / "Models" / "parakeet-tdt-0.6b-v2-coreml";
  EXPECT_NE(run.output.find("Imported v2 into " + set.string()), std::string::npos) << run.output;
  for (const auto& model : korvane::ModelNames::ASR::requiredModels())
    EXPECT_TRUE(fs::exists(set / model / korvane::ModelNames::compiledModelDataFile)) << model;
}

TEST(ImportCommand, RefusesACheckpointOfNoVersionsShapeWithOneLine) {
  testsupport::TempDir dir;
  const auto run =
      testsupport::runCommand(std::string(KORVANE_IMPORT_COMMAND) + " " + PARAKEET_TINY_DIR +
                              "/parakeet-tiny-ref.nemo --store " + quoted(dir / "Models"));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  // Exactly one newline in all the output means the refusal is a single line.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  // rfind at position 0 is a starts-with test on the output.
  EXPECT_EQ(run.output.rfind("korvane-import: The checkpoint's shape is no version's (v2: ", 0), 0u)
      << run.output;
  // A refused import creates neither version's set.
  EXPECT_FALSE(fs::exists(dir / "Models" / "parakeet-tdt-0.6b-v2-coreml"));
  EXPECT_FALSE(fs::exists(dir / "Models" / "parakeet-tdt-0.6b-v3-coreml"));
}

// Even with --version v3 given, a file that is not an archive must end in exit status 1 and one
// line prefixed with the command's name.
TEST(ImportCommand, NamesAFileThatIsNoCheckpoint) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "notes.nemo", "not an archive");
  const auto run = testsupport::runCommand(std::string(KORVANE_IMPORT_COMMAND) + " " +
                                           quoted(dir / "notes.nemo") + " --version v3 --store " +
                                           quoted(dir / "Models"));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  EXPECT_EQ(run.output.rfind("korvane-import: ", 0), 0u) << run.output;
}

}  // namespace
