// The commands' stop on a signal: each signal becomes a stop request, the second one ends
// the process, and the dispositions are the process's own again afterwards; one ignored
// before stays ignored.

#include "engine/Shared/SignalStop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

namespace korvane {
namespace {

// Waits for the stop the signal requests (on the object's own thread).
void waitForStop(const SignalStop& stop) {
  std::promise<void> requested;
  std::stop_callback callback(stop.token(), [&] { requested.set_value(); });
  requested.get_future().wait();
}

void (*handlerOf(int signal))(int) {
  struct sigaction current = {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(SignalStop, EachSignalRequestsAStopAndLeavesTheDispositionAsItWas) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto before = handlerOf(signal);
    {
      SignalStop stop;
      EXPECT_FALSE(stop.stopRequested());
      std::raise(signal);
      waitForStop(stop);
      EXPECT_TRUE(stop.stopRequested());
    }
    EXPECT_EQ(handlerOf(signal), before);
  }
}

TEST(SignalStop, TheSecondSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalStop stop(130);
        std::raise(SIGTERM);
        waitForStop(stop);
        std::raise(SIGINT);
        while (true) ::pause();
      },
      ::testing::ExitedWithCode(130), "");
}

TEST(SignalStop, ASignalIgnoredBeforeStaysIgnored) {
  const auto before = std::signal(SIGHUP, SIG_IGN);
  {
    SignalStop stop;
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    // Were the ignored one caught, SIGTERM would be the second signal and end the process.
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    waitForStop(stop);
  }
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  std::signal(SIGHUP, before);
}

}  // namespace
}  // namespace korvane
