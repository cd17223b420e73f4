// scripts/format-check over a working tree of its own: every C++ file there is checked,
// whether git tracks it or it is new, and a file that git ignores is left alone.
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FormatCheck, ANewFileIsCheckedAndAnIgnoredOneIsNot) {
  testsupport::TempDir tree;
  fs::create_directories(tree / "scripts");
  fs::copy_file(DICTELLO_SOURCE "/scripts/format-check", tree / "scripts/format-check");
  fs::copy_file(DICTELLO_SOURCE "/.clang-format", tree / ".clang-format");
  const std::string badlyFormatted = "int  f( ) ;\n";
  testsupport::writeFile(tree / "tracked.cpp", "int f();\n");
  testsupport::writeFile(tree / ".gitignore", "/ignored/\n");
  testsupport::writeFile(tree / "ignored/old.cpp", badlyFormatted);
  const std::string inTree = "cd '" + tree.path().string() + "' && ";
  const auto made = testsupport::runCommand(
      inTree + "git init -q . && git add tracked.cpp .gitignore && scripts/format-check");
  ASSERT_EQ(made.status, 0) << made.output;

  testsupport::writeFile(tree / "added/new.cpp", badlyFormatted);
  const auto run = testsupport::runCommand(inTree + "scripts/format-check");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("added/new.cpp"));
  EXPECT_THAT(run.output, Not(HasSubstr("ignored/old.cpp")));
}

}  // namespace
