/*
 * Checks Relauncher against the fake desktop, whose main queue runs on virtual time, so each test
 * moves the clock by hand. A relaunch starts a new instance after its delay, marked with this
 * process id, and asks this instance to quit half a second after that. A failed start reports
 * through the callback and the system log, and clears the relaunching state so another attempt is
 * accepted. RelaunchRig bundles the log sandbox, the fake desktop and a Relauncher built on its
 * application and queue, and counts the failures reported through the callback.
 */
#include "app/ViewSupport/Relauncher.hpp"

#include "platform/desktop/fake/FakeDesktop.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace dictello {
namespace {

struct RelaunchRig {
  testing::LogSandbox log;
  platform::FakeDesktop desktop;
  // Declared after desktop, so it is built from, and destroyed before, the application and queue
  // it is given.
  Relauncher relauncher{desktop.application, desktop.mainQueue};
  int failures = 0;

  bool relaunch(double delay) {
    return relauncher.relaunch(delay, [this] { ++failures; });
  }
  std::size_t spawns() const { return desktop.application.newInstanceCount(); }
  std::size_t quits() const { return desktop.application.terminateCount(); }
};

TEST(Relauncher, StartsTheNewInstanceAfterTheDelayAndQuitsHalfASecondLater) {
  struct Case {
    const char* name;
    double delay;
    double spawnAt;
  };
  // With delay 1.5 the spawn is due at 1.5 and the quit at 2.0. A delay of 0 or below has already
  // spawned by the time relaunch returns, before any advance, and quits at 0.5.
  for (const Case& c : std::vector<Case>{{"accessibility step", 1.5, 1.5},
                                         {"settings pane", 0, 0},
                                         {"negative delay counts as none", -1, 0}}) {
    SCOPED_TRACE(c.name);
    RelaunchRig rig;
    ASSERT_TRUE(rig.relaunch(c.delay));
    EXPECT_TRUE(rig.relauncher.isRelaunching());
    if (c.spawnAt > 0) {
      // One millisecond early nothing has started yet, which pins the spawn to the delay rather
      // than to an earlier tick.
      rig.desktop.mainQueue.advanceTo(c.spawnAt - 0.001);
      EXPECT_EQ(rig.spawns(), 0u);
      rig.desktop.mainQueue.advanceTo(c.spawnAt);
    }
    EXPECT_EQ(rig.spawns(), 1u);
    // Marked with this process, so that it waits for this one to end rather than leave as a
    // second start.
    EXPECT_EQ(
        rig.desktop.application.newInstanceEnvironment(),
        (std::map<std::string, std::string>{{"DICTELLO_RELAUNCHED", std::to_string(::getpid())}}));
    rig.desktop.mainQueue.advanceTo(c.spawnAt + 0.499);
    EXPECT_EQ(rig.quits(), 0u);
    rig.desktop.mainQueue.advanceTo(c.spawnAt + 0.5);
    EXPECT_EQ(rig.quits(), 1u);
    EXPECT_EQ(rig.failures, 0);
    // isRelaunching stays true after the quit request; in these tests only a failed start clears
    // it.
    EXPECT_TRUE(rig.relauncher.isRelaunching());
  }
}

TEST(Relauncher, AFailedStartKeepsTheInstanceRunningAndSaysSo) {
  for (double delay : {1.5, 0.0}) {
    SCOPED_TRACE(delay);
    RelaunchRig rig;
    rig.desktop.application.setNewInstanceFails(true);
    ASSERT_TRUE(rig.relaunch(delay));
    // Ten seconds covers either delay plus the half-second quit window, so any quit would have
    // shown up.
    rig.desktop.mainQueue.advance(10);
    EXPECT_EQ(rig.spawns(), 1u);
    EXPECT_EQ(rig.quits(), 0u);
    EXPECT_EQ(rig.failures, 1);
    EXPECT_FALSE(rig.relauncher.isRelaunching());
    EXPECT_EQ(rig.log.systemLog.lines(),
              std::vector<std::string>{"[Dictello] Relaunch failed, still running: Could not "
                                       "start a new instance of dictello"});

    // The user may try again once the cause is gone.
    rig.desktop.application.setNewInstanceFails(false);
    // Accepted again because the failure cleared the relaunching state; with no delay the quit
    // follows 0.5 s later.
    ASSERT_TRUE(rig.relaunch(0));
    rig.desktop.mainQueue.advance(0.5);
    EXPECT_EQ(rig.spawns(), 2u);
    EXPECT_EQ(rig.quits(), 1u);
  }
}

TEST(Relauncher, OneRelaunchAtATime) {
  RelaunchRig rig;
  ASSERT_TRUE(rig.relaunch(1.5));
  rig.desktop.mainQueue.advance(1.0);
  // Both an immediate and a delayed request are refused while the first is pending, and neither
  // adds a spawn or a quit.
  EXPECT_FALSE(rig.relaunch(0));
  EXPECT_FALSE(rig.relaunch(1.5));
  rig.desktop.mainQueue.advance(5);
  EXPECT_EQ(rig.spawns(), 1u);
  EXPECT_EQ(rig.quits(), 1u);
}

TEST(Relauncher, NothingRunsOnceTheOwnerIsGone) {
  testing::LogSandbox log;
  platform::FakeDesktop desktop;
  {
    Relauncher relauncher{desktop.application, desktop.mainQueue};
    // The Relauncher is destroyed before its 1.5 s delay passes, so neither the scheduled spawn
    // nor the quit may run.
    relauncher.relaunch(1.5);
  }
  desktop.mainQueue.advance(5);
  EXPECT_EQ(desktop.application.newInstanceCount(), 0u);
  EXPECT_EQ(desktop.application.terminateCount(), 0u);
}

}  // namespace
}  // namespace dictello
