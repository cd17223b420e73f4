/*
 * Exercises the Qt backend on a real X display: a posted command-V keystroke pastes the
 * pasteboard's text into a Qt text field, the pasteboard saves another process's clipboard with
 * all its types and puts it back byte for byte, and windows are listed with their identity and
 * report their close. Each fixture test skips without DISPLAY, holds a DesktopLock while it runs
 * and shares one QApplication. The clipboard test starts this same binary again, filtered to
 * ClipboardOwnerProcess. The two processes signal each other by the owner printing "ready" and by
 * the test closing the owner's input. xclip reads and writes the clipboard as a third program.
 */
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/qt/QtApplication.hpp"
#include "platform/desktop/qt/QtPasteboard.hpp"
#include "platform/desktop/x11/X11KeyEventPoster.hpp"

#include "platform/base/Environment.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using platform::Pasteboard;
using platform::PasteboardItem;

// One QApplication on the real display for the whole program (-platform xcb, whatever
// QT_QPA_PLATFORM says).
QApplication& application() {
  // The "-platform xcb" arguments choose the real display whatever the environment says. They are
  // static because QApplication keeps using argc and argv for its whole life, and the application
  // is never deleted.
  static int argc = 3;
  static char name[] = "dictello-desktop-test";
  static char platformFlag[] = "-platform";
  static char xcb[] = "xcb";
  static char* argv[] = {name, platformFlag, xcb, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs a command while our event loop keeps serving the clipboard; its output.
QByteArray runServing(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  // The event loop keeps running while xclip runs, so our process can answer xclip's request for
  // the clipboard it owns. A blocking wait would leave that request unanswered.
  testsupport::runEventsUntil([&] { return process.state() == QProcess::NotRunning; });
  return process.readAllStandardOutput();
}

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The curly apostrophe makes the HTML multi-byte UTF-8. The custom bytes hold a NUL, 0xff and a
// newline, so any change to binary data shows.
const std::string kHtml = "<b>user’s</b> text";
const std::vector<std::uint8_t> kCustom{'a', 0, 'b', 0xff, '\n'};

class QtDesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::environmentValue("DISPLAY")) {
      GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
    }
    // The lock is taken before the application and kept in a member, so it is held until the
    // fixture goes.
    lock_ = std::make_unique<testsupport::DesktopLock>();
    application();
  }
  std::unique_ptr<testsupport::DesktopLock> lock_;
};

TEST_F(QtDesktopTest, ASyntheticPasteLandsInARealTextField) {
  QLineEdit field;
  field.setObjectName("target");
  field.setWindowTitle("Paste target");
  field.show();
  // The keystroke goes to whatever window has the focus, so the test waits until this field is
  // both active and focused.
  field.activateWindow();
  ASSERT_TRUE(
      testsupport::runEventsUntil([&] { return field.isActiveWindow() && field.hasFocus(); }));

  platform::QtPasteboard pasteboard;
  platform::X11KeyEventPoster poster;
  // The leading space and the non-ASCII characters check that the paste keeps whitespace and UTF-8
  // exactly.
  const std::string dictated = " dictated café ✓";
  pasteboard.setString(dictated);
  ASSERT_TRUE(poster.postKeyStroke(platform::mac::kKeyV, platform::mac::kFlagCommand));
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return field.text().toStdString() == dictated; }))
      << field.text().toStdString();
}

// Another program's clipboard with three types is saved, replaced by our text and put
// back with every type and byte; a copy by someone else afterwards shows in the count.
TEST_F(QtDesktopTest, TheClipboardIsSavedAndRestoredWithEveryFormat) {
  platform::QtPasteboard pasteboard;
  // The count is read before the owner starts, so the owner's copy shows as a rise in it.
  const auto countBefore = pasteboard.changeCount();

  QProcess owner;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // This variable is what makes the helper test run instead of skipping.
  environment.insert("DICTELLO_CLIPBOARD_OWNER", "1");
  owner.setProcessEnvironment(environment);
  owner.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=ClipboardOwnerProcess.ServesThreeFormats"});
  QByteArray ownerOutput;
  ASSERT_TRUE(testsupport::runEventsUntil([&] {
    // Output is gathered across polls, because "ready" may arrive in more than one read.
    ownerOutput += owner.readAllStandardOutput();
    return ownerOutput.contains("ready\n");
  }));
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return pasteboard.changeCount() > countBefore; }));

  const auto saved = pasteboard.items();
  ASSERT_EQ(saved.size(), 1u);
  const PasteboardItem& item = saved[0];
  // setText in the owner is served as text/plain.
  EXPECT_EQ(item.data.at("text/plain"), bytes("user's text ✓"));
  EXPECT_EQ(item.data.at("text/html"), bytes(kHtml));
  EXPECT_EQ(item.data.at("application/x-dictello-test"), kCustom);

  pasteboard.clearContents();
  pasteboard.setString("dictated");
  // Our process now owns the clipboard, so xclip sees only the dictated text.
  EXPECT_EQ(runServing("xclip", {"-selection", "clipboard", "-o"}), QByteArray("dictated"));
  owner.closeWriteChannel();  // the owner has lost the clipboard and may go
  testsupport::runEventsUntil([&] { return owner.state() == QProcess::NotRunning; });

  pasteboard.clearContents();
  // The restore must bring back all three types from the one saved item, which xclip then asks for
  // one type at a time.
  pasteboard.writeItem(item);
  for (const auto& [type, data] : item.data) {
    SCOPED_TRACE(type);
    const QByteArray served =
        runServing("xclip", {"-selection", "clipboard", "-o", "-t", QString::fromStdString(type)});
    EXPECT_EQ(std::vector<std::uint8_t>(served.begin(), served.end()), data);
  }

  const auto countAfterRestore = pasteboard.changeCount();
  QProcess copier;
  // With -quiet, xclip stays in the foreground holding the clipboard, so it is killed at the end.
  copier.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
  copier.write("copied by the user");
  copier.closeWriteChannel();
  EXPECT_TRUE(
      testsupport::runEventsUntil([&] { return pasteboard.changeCount() > countAfterRestore; }));
  const auto now = pasteboard.items();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].data.at("text/plain"), bytes("copied by the user"));
  copier.kill();
  copier.waitForFinished();
}

TEST_F(QtDesktopTest, WindowsAreListedWithTheirIdentityAndAnnounceTheirClose) {
  platform::QtApplication app;
  QLineEdit onboarding;
  onboarding.setObjectName("onboarding");
  onboarding.setWindowTitle("Welcome to Dictello");
  onboarding.show();
  std::vector<std::string> closed;
  auto token =
      app.onWindowWillClose([&](platform::Window& w) { closed.push_back(w.identifier()); });

  std::shared_ptr<platform::Window> found;
  for (const auto& window : app.windows()) {
    // The identifier is the object name set above, and className is the widget's Qt class.
    if (window->identifier() == "onboarding") found = window;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title(), "Welcome to Dictello");
  EXPECT_EQ(found->className(), "QLineEdit");
  EXPECT_TRUE(found->isVisible());
  found->close();
  EXPECT_FALSE(found->isVisible());
  // The close callback has already run when close() returns: no events were processed in between.
  EXPECT_EQ(closed, std::vector<std::string>{"onboarding"});

  const auto screen = app.mainScreenVisibleFrame();
  ASSERT_TRUE(screen);
  // The visible frame is expected to match the test session's 1280 × 800 screen.
  EXPECT_EQ(screen->width, 1280);
  EXPECT_EQ(screen->height, 800);
}

// Not a test of its own: the clipboard owner the test above starts as a second process.
TEST(ClipboardOwnerProcess, ServesThreeFormats) {
  if (platform::environmentValue("DICTELLO_CLIPBOARD_OWNER") != std::optional<std::string>("1")) {
    GTEST_SKIP() << "runs only as the helper process of the clipboard test";
  }
  application();
  // The clipboard takes ownership of the QMimeData, so it is not deleted here.
  auto* mime = new QMimeData;
  mime->setText(QString::fromUtf8("user's text ✓"));
  mime->setData("text/html", QByteArray::fromStdString(kHtml));
  mime->setData("application/x-dictello-test",
                QByteArray(reinterpret_cast<const char*>(kCustom.data()),
                           static_cast<qsizetype>(kCustom.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  // "ready" is printed only after the data is set, and it is flushed because stdout to a pipe is
  // buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  // Serve until the test closes our input (or a minute passes).
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64];
    // read returns 0 at end of file, which is when the test closes our input. A negative result,
    // an error, also ends serving.
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QCoreApplication::quit();
  });
  // The one-minute limit ends the helper if the test never closes its input.
  QTimer::singleShot(60000, &QCoreApplication::quit);
  QCoreApplication::exec();
  SUCCEED();
}

}  // namespace
