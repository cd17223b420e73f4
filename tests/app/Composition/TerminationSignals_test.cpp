// SIGTERM, SIGINT and SIGHUP, caught: each runs the callback on the event loop, never
// inside the signal handler, and once the object has gone each has its default action
// again.
#include "app/Composition/TerminationSignals.hpp"

#include "tests/support/QtEventLoopWait.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace dictello {
namespace {

TEST(TerminationSignals, EachSignalRunsTheCallbackOnTheEventLoopAndItsDefaultComesBack) {
  testsupport::widgetApplication();
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    int calls = 0;
    {
      TerminationSignals signalsCaught([&] { ++calls; });
      ASSERT_EQ(signalsCaught.lastProblem(), "");
      ASSERT_EQ(std::raise(number), 0);
      EXPECT_EQ(calls, 0) << "the callback ran inside the signal handler";
      EXPECT_TRUE(testsupport::runEventsUntil([&] { return calls > 0; }));
      EXPECT_EQ(calls, 1);
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace dictello
