// Renders go beside the test program in its build folder, wherever it was started from, so
// that a run from the source tree leaves nothing there.
#include "tests/app/Views/ViewTestSupport.hpp"

#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ViewTestSupport, ARenderIsSavedBesideTheProgramWhateverTheWorkingDirectory) {
  viewtest::application();
  testsupport::TempDir elsewhere;
  const fs::path started = fs::current_path();
  fs::current_path(elsewhere.path());
  QImage image(4, 4, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::red);
  const std::string saved = viewtest::savePng(image, "view-test-support");
  fs::current_path(started);

  const fs::path program = fs::canonical("/proc/self/exe");
  EXPECT_EQ(fs::path(saved), program.parent_path() / "renders" / "view-test-support.png");
  EXPECT_TRUE(QImage(QString::fromStdString(saved)).size() == QSize(4, 4)) << saved;
  EXPECT_FALSE(fs::exists(elsewhere / "renders"));
}

}  // namespace
