// project_tests as CTest sees its tests: every variable that a folder passes, and the
// sanitizer's own, reach every test of the folder, byte for byte.
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The suppressions entry that a ThreadSanitizer build adds to each test. It is built from
// PROJECT_SOURCE, so it only fits tests of this project; the fixture project's expected entry is
// built from its own folder instead.
const std::string kSuppressions =
    std::string("TSAN_OPTIONS=suppressions=") + PROJECT_SOURCE + "/scripts/tsan-suppressions.txt";

// Single quotes keep spaces and shell characters in paths and patterns intact, provided the text
// itself holds no single quote.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Each test's ENVIRONMENT and LABELS, by name, as `ctest --show-only=json-v1` lists them.
struct Listed {
  std::vector<std::string> environment;
  std::vector<std::string> labels;
};

// Runs ctest in listing mode and keeps only the ENVIRONMENT and LABELS of each test whose name
// matches `regex`. Stderr is thrown away so the output is only the JSON. A nonzero exit is
// recorded but parsing still goes on, and output that is not JSON gives an empty map. Callers then
// catch that through their size or emptiness checks.
std::map<std::string, Listed> listTests(const std::string& buildTree, const std::string& regex) {
  const auto run =
      testsupport::runCommand(quoted(CTEST_PROGRAM) + " --test-dir " + quoted(buildTree) +
                              " --show-only=json-v1 -R " + quoted(regex) + " 2>/dev/null");
  EXPECT_EQ(run.status, 0) << run.output;
  std::map<std::string, Listed> tests;
  // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
  const json listing = json::parse(run.output, nullptr, false);
  if (listing.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << run.output;
    return tests;
  }
  for (const auto& test : listing.value("tests", json::array())) {
    // operator[] creates the entry, so tests listed under the same name merge into one, and a test
    // without a name lands under "".
    Listed& listed = tests[test.value("name", "")];
    for (const auto& property : test.value("properties", json::array())) {
      const std::string name = property.value("name", "");
      if (name == "ENVIRONMENT") listed.environment = property.at("value");
      if (name == "LABELS") listed.labels = property.at("value");
    }
  }
  return tests;
}

// Builds a throwaway project that includes the real ProjectHelpers.cmake with
// DICTELLO_SANITIZE=thread. It then checks that both tests of its one folder get every variable
// exactly as written, in order, with the suppressions entry last, and the single label "unit".
TEST(ProjectTests, AFolderThatPassesVariablesGivesEveryOneToEveryTestWithTheSanitizers) {
  // A project of one test folder, configured as a ThreadSanitizer build would be.
  testsupport::TempDir dir;
  // The fixture's test_support links gtest_main because the sample test defines no main of its
  // own.
  testsupport::writeFile(dir / "CMakeLists.txt",
                         "cmake_minimum_required(VERSION 3.25)\n"
                         "project(fixture CXX)\n"
                         "enable_testing()\n"
                         "find_package(GTest REQUIRED)\n"
                         "include(GoogleTest)\n"
                         "include(" PROJECT_SOURCE
                         "/cmake/ProjectHelpers.cmake)\n"
                         "add_library(test_support INTERFACE)\n"
                         "target_link_libraries(test_support INTERFACE GTest::gtest_main)\n"
                         "add_subdirectory(tests/area)\n");
  // Values reach the tests as they are written, also where they look like CMake's own
  // syntax: a variable's name between @ signs, the closing of a bracket argument, or a
  // list's separator (alone, and after a backslash).
  testsupport::writeFile(dir / "tests/area/CMakeLists.txt",
                         "set(HOME_DIR /secret)\n"
                         "project_tests(ENVIRONMENT A=1 \"B=two words\"\n"
                         "  MAIL=user@HOME_DIR@example \"CLOSE=a]==]b]=]\" OPEN=[ C=3\n"
                         "  \"LIST=a;b\" \"ESCAPED=a\\\\;b;\" \"BRACKETED=[a;b]\")\n");
  // Two tests in one file, so the check covers every test of the folder rather than a single one.
  testsupport::writeFile(dir / "tests/area/Sample_test.cpp",
                         "#include <gtest/gtest.h>\nTEST(Sample, One) {}\nTEST(Sample, Two) {}\n");
  const std::string build = (dir / "build").string();
  // The build runs only if configuring succeeded (&&); on either failure, the assertion stops the
  // test and shows the combined output.
  const auto made = testsupport::runCommand(
      quoted(CMAKE_PROGRAM) + " -S " + quoted(dir.path().string()) + " -B " + quoted(build) +
      " -G " + quoted(CMAKE_GENERATOR_NAME) + " -DCMAKE_CXX_COMPILER=" + quoted(CXX_COMPILER) +
      " -DDICTELLO_SANITIZE=thread && " + quoted(CMAKE_PROGRAM) + " --build " + quoted(build));
  ASSERT_EQ(made.status, 0) << made.output;

  // "." matches every test name, so tests from any folder would show up in the size check.
  const auto tests = listTests(build, ".");
  ASSERT_EQ(tests.size(), 2u);
  // Order follows the project_tests call. HOME_DIR between @ signs stays unexpanded and the
  // backslash before the semicolon survives; the sanitizer's entry comes last.
  const std::vector<std::string> expected = {
      "A=1",
      "B=two words",
      "MAIL=user@HOME_DIR@example",
      "CLOSE=a]==]b]=]",
      "OPEN=[",
      "C=3",
      "LIST=a;b",
      "ESCAPED=a\\;b;",
      "BRACKETED=[a;b]",
      "TSAN_OPTIONS=suppressions=" + dir.path().string() + "/scripts/tsan-suppressions.txt"};
  for (const auto& [name, listed] : tests) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listed.environment, expected);
    EXPECT_EQ(listed.labels, std::vector<std::string>{"unit"});
  }
}

// Checks the real build tree of this project, folder by folder, against the variables each
// folder's tests must get.
TEST(ProjectTests, ThisBuildsFoldersGiveTheirTestsEveryVariable) {
  struct Case {
    std::string folder;
    std::vector<std::string> variables;
    bool needsApp;
  };
  const std::vector<Case> cases = {
      {"tools/demo/",
       {"DICTELLO_DEMO=" PROJECT_BUILD "/tools/demo/dictello-demo", "OPENBLAS_NUM_THREADS=1"},
       true},
      {"app/Composition/", {"QT_QPA_PLATFORM=offscreen"}, true},
      {"tools/forge/", {"OPENBLAS_NUM_THREADS=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Folders whose tests belong to the application are skipped when the application was not
    // built.
    if (c.needsApp && !APP_BUILT) continue;
    std::vector<std::string> expected = c.variables;
    // Under ThreadSanitizer, the suppressions entry is expected after the folder's own variables.
    if (THREAD_SANITIZER) expected.push_back(kSuppressions);
    // "^" anchors the pattern, so only tests whose names begin with the folder are listed.
    const auto tests = listTests(PROJECT_BUILD, "^" + c.folder);
    // An empty listing would let the loop below pass vacuously, so it fails here instead.
    EXPECT_FALSE(tests.empty());
    for (const auto& [name, listed] : tests) {
      SCOPED_TRACE(name);
      EXPECT_EQ(listed.environment, expected);
    }
  }
}

}  // namespace
