// A marked menu that a tray host draws in its own process: Qt passes the host's reports on
// as the menu's aboutToShow and aboutToHide, and the menu is never shown here. A report of
// the opening counts as an open menu until the host reports the close, and for at most
// hostReportHold seconds when it reports none.
#include "platform/desktop/fake/VirtualClock.hpp"
#include "platform/desktop/qt/QtOwnWindows.hpp"

#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using platform::QtOwnWindows;

void offscreenApplication() {
  static int argc = 1;
  static char name[] = "dictello-test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

struct Rig {
  platform::VirtualClock clock;
  QMenu marked;
  QMenu unmarked;
  Rig() {
    QtOwnWindows::useClock(&clock);
    QtOwnWindows::mark(marked);
  }
  ~Rig() { QtOwnWindows::useClock(nullptr); }
};

TEST(QtOwnWindowsTest, AMenuTheHostReportsOpenCountsAsOpen) {
  offscreenApplication();
  using Step = std::function<void(Rig&)>;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool open;
  };
  const double hold = QtOwnWindows::hostReportHold;
  const Case cases[] = {
      {"nothing reported", {}, false},
      {"the host reports it opening", {[](Rig& r) { emit r.marked.aboutToShow(); }}, true},
      {"and shortly after",
       {[](Rig& r) { emit r.marked.aboutToShow(); },
        [hold](Rig& r) { r.clock.advance(hold * 0.9); }},
       true},
      {"then reports it closed",
       {[](Rig& r) { emit r.marked.aboutToShow(); }, [](Rig& r) { emit r.marked.aboutToHide(); }},
       false},
      {"reports no close: past the hold",
       {[](Rig& r) { emit r.marked.aboutToShow(); }, [hold](Rig& r) { r.clock.advance(hold); }},
       false},
      {"reports it opening again later",
       {[](Rig& r) { emit r.marked.aboutToShow(); }, [hold](Rig& r) { r.clock.advance(hold * 3); },
        [](Rig& r) { emit r.marked.aboutToShow(); }},
       true},
      {"an unmarked menu reported open", {[](Rig& r) { emit r.unmarked.aboutToShow(); }}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Rig rig;
      for (const Step& step : c.steps) step(rig);
      EXPECT_EQ(QtOwnWindows::menuOpen(), c.open);
    }
    // A menu that goes leaves no report behind.
    EXPECT_FALSE(QtOwnWindows::menuOpen());
  }
}

}  // namespace
