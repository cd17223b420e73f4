// scripts/format-check over a working tree of its own: every C++ file there is checked,
// whether git tracks it or it is new and whatever its name, a file that git ignores is left
// alone, and a formatter that cannot check them fails the check.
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

const std::string kBadlyFormatted = "int  f( ) ;\n";

// A git working tree holding the check, the project's style and one formatted file.
struct Tree {
  testsupport::TempDir dir;
  Tree() {
    fs::create_directories(dir / "scripts");
    fs::copy_file(DICTELLO_SOURCE "/scripts/format-check", dir / "scripts/format-check");
    fs::copy_file(DICTELLO_SOURCE "/.clang-format", dir / ".clang-format");
    testsupport::writeFile(dir / "tracked.cpp", "int f();\n");
  }
  testsupport::CommandResult run(const std::string& command) const {
    return testsupport::runCommand("cd '" + dir.path().string() + "' && " + command);
  }
};

bool exitedWith(const testsupport::CommandResult& run, int code) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

TEST(FormatCheck, ANewFileIsCheckedAndAnIgnoredOneIsNot) {
  Tree tree;
  testsupport::writeFile(tree.dir / ".gitignore", "/ignored/\n");
  testsupport::writeFile(tree.dir / "ignored/old.cpp", kBadlyFormatted);
  const auto made =
      tree.run("git init -q . && git add tracked.cpp .gitignore && scripts/format-check");
  ASSERT_EQ(made.status, 0) << made.output;

  testsupport::writeFile(tree.dir / "added/new.cpp", kBadlyFormatted);
  const auto run = tree.run("scripts/format-check");
  EXPECT_TRUE(exitedWith(run, 1)) << run.output;
  EXPECT_THAT(run.output, HasSubstr("added/new.cpp"));
  EXPECT_THAT(run.output, Not(HasSubstr("ignored/old.cpp")));
}

// Names that git quotes in its plain listing, or that a program would take for an option.
TEST(FormatCheck, AFileIsCheckedWhateverItsName) {
  for (const std::string name : {"résumé.cpp", "two words.hpp", "-leading-dash.cpp",
                                 "quote\"and\\backslash.h", "tab\there.cc"}) {
    SCOPED_TRACE(name);
    Tree tree;
    testsupport::writeFile(tree.dir / name, kBadlyFormatted);
    // First new, then tracked.
    for (const std::string tracked : {"", "git add -A && "}) {
      SCOPED_TRACE(tracked.empty() ? "new" : "tracked");
      const auto run = tree.run("git init -q . && " + tracked + "scripts/format-check");
      EXPECT_TRUE(exitedWith(run, 1)) << run.output;
      EXPECT_THAT(run.output, HasSubstr("1 file(s) not formatted"));
      EXPECT_THAT(run.output, HasSubstr("  " + name + "\n"));
    }
  }
}

// A style that clang-format 14 does not read checks nothing: that fails, and --fix fails too.
TEST(FormatCheck, AFormatterThatFailsFailsTheCheck) {
  Tree tree;
  testsupport::writeFile(tree.dir / ".clang-format", "BasedOnStyle: Google\nNoSuchOption: 1\n");
  testsupport::writeFile(tree.dir / "new.cpp", kBadlyFormatted);
  for (const std::string arguments : {"", " --fix"}) {
    SCOPED_TRACE("format-check" + arguments);
    const auto run = tree.run("git init -q . && scripts/format-check" + arguments);
    EXPECT_FALSE(exitedWith(run, 0)) << run.output;
    EXPECT_THAT(run.output, HasSubstr("NoSuchOption"));
    EXPECT_THAT(run.output, Not(HasSubstr("files formatted")));
  }
}

}  // namespace
