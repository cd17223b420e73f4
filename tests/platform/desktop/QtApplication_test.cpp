// A new instance of the application as the Qt backend starts it: this test program itself,
// run again with the same arguments and the variables given added to its environment. Run
// that way (kReportVariable set), the test only writes down what it was given.
#include "platform/desktop/qt/QtApplication.hpp"

#include "platform/base/Environment.hpp"
#include "tests/support/ProcessUnderTest.hpp"
#include "tests/support/TempDir.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kReportVariable = "QT_APPLICATION_TEST_REPORT";

TEST(QtApplication, ANewInstanceIsThisProgramAgainWithTheVariablesAdded) {
  if (auto report = platform::environmentValue(kReportVariable)) {
    const std::string seen = platform::environmentValue("DICTELLO_RELAUNCHED").value_or("unset") +
                             " " + platform::environmentValue("HOME").value_or("no home");
    testsupport::writeFile(*report + ".part", seen);
    std::filesystem::rename(*report + ".part", *report);
    return;
  }
  static int argc = 1;
  static char name[] = "qt-application-test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  (void)app;

  testsupport::TempDir folder;
  const auto report = folder / "report";
  platform::QtApplication application;
  application.openNewInstance({{"DICTELLO_RELAUNCHED", "1"}, {kReportVariable, report.string()}});
  ASSERT_TRUE(
      testsupport::ProcessUnderTest::waitUntil([&] { return std::filesystem::exists(report); }, 60))
      << "the new instance never ran";
  // The marker is added; the rest of the environment is this process's own.
  EXPECT_EQ(testsupport::readFile(report),
            "1 " + platform::environmentValue("HOME").value_or("no home"));
}

}  // namespace
