#include "app/Composition/SingleInstance.hpp"

#include "tests/support/QtEventLoopWait.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dictello {
namespace {

// Time that passes only when the code under test waits.
struct VirtualTime {
  double now = 0;
  // Runs at each wait, once the time has moved on.
  std::function<void(double)> onPause;

  SingleInstance::Pacing pacing() {
    return {[this] { return now; },
            [this](double seconds) {
              now += seconds;
              if (onPause) onPause(now);
            }};
  }
};

sockaddr_un addressOf(const std::filesystem::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket connected to `file`, or -1.
int connectTo(const std::filesystem::path& file, bool blocking = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  const sockaddr_un address = addressOf(file);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end has closed fd, by the time the event loop has run for a while.
bool closedByThePeer(int fd) {
  bool closed = false;
  testsupport::runEventsUntil([&] {
    pollfd ready{fd, POLLIN, 0};
    char c = 0;
    closed = ::poll(&ready, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    return closed;
  });
  return closed;
}

// The running instance reads what a connection sends, and only a whole show request shows
// the window. It does not close a connection before its request has come: the other start
// would fail to write it there, and ask again.
TEST(SingleInstance, TheRunningInstanceReadsEachRequestBeforeItClosesTheConnection) {
  testsupport::widgetApplication();
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // written one by one, the event loop running between
    int shows;
  };
  const Case cases[] = {
      {"a request", {"show\n"}, 1},
      {"a request in pieces", {"sh", "ow", "\n"}, 1},
      {"something else", {"hello\n"}, 0},
      {"nothing before the close", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    SingleInstance holder(folder.path());
    ASSERT_TRUE(holder.lock());
    int shows = 0;
    holder.listen([&] { ++shows; });

    const int client = connectTo(holder.socketFile());
    ASSERT_GE(client, 0);
    for (const std::string& part : c.parts) {
      // The running instance takes the connection (or reads what came) first.
      for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
      ASSERT_EQ(::send(client, part.data(), part.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(part.size()))
          << std::strerror(errno);
    }
    if (c.parts.empty()) ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(closedByThePeer(client));
    ::close(client);
    EXPECT_EQ(shows, c.shows);
  }

  // Second starts one after another: each request is delivered once, and shows once.
  testsupport::TempDir folder;
  SingleInstance holder(folder.path());
  ASSERT_TRUE(holder.lock());
  int shows = 0;
  holder.listen([&] { ++shows; });
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE(start);
    SingleInstance second(folder.path());
    auto delivered =
        std::async(std::launch::async, [&] { return second.askRunningInstanceToShow(); });
    ASSERT_TRUE(testsupport::runEventsUntil([&] {
      return delivered.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
             shows == start;
    }));
    EXPECT_TRUE(delivered.get());
  }
}

// A holder that never accepts: while its backlog has room, a request written whole there
// counts as delivered; once the backlog is full, the second start gives up at its deadline
// rather than wait in connect for a place.
TEST(SingleInstance, ASecondStartCountsARequestWrittenWholeAndNeverWaitsPastItsDeadline) {
  struct Case {
    const char* name;
    bool backlogFull;
    bool delivered;
  };
  for (const Case& c :
       {Case{"room in the backlog", false, true}, Case{"the backlog full", true, false}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    const auto socketFile = folder / "dictello.socket";
    const int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(socketFile);
    ASSERT_EQ(::bind(hung, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(hung, c.backlogFull ? 0 : 8), 0);
    std::vector<int> waiting;
    if (c.backlogFull) {
      for (int fd; waiting.size() < 64 && (fd = connectTo(socketFile, false)) >= 0;) {
        waiting.push_back(fd);
      }
      ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";
    }

    VirtualTime time;
    SingleInstance second(folder.path(), time.pacing());
    auto delivered =
        std::async(std::launch::async, [&] { return second.askRunningInstanceToShow(2); });
    // A bound of real time only a call that waits in connect reaches.
    const bool returned = delivered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the second start waited on a holder that never accepts";
    if (!returned) ::close(hung);  // lets the connect go
    EXPECT_EQ(delivered.get(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(time.now, 0);
      const int accepted = ::accept4(hung, nullptr, nullptr, SOCK_CLOEXEC);
      char request[16] = {};
      EXPECT_EQ(::recv(accepted, request, sizeof request, 0), 5);
      EXPECT_STREQ(request, "show\n");
      ::close(accepted);
    } else {
      EXPECT_DOUBLE_EQ(time.now, 2) << "the wait ends at its deadline, not past it";
    }
    for (int fd : waiting) ::close(fd);
    if (returned) ::close(hung);
  }
}

// An instance a relaunch started waits for the one that started it: up to 30 s for it to
// end once it has started to quit, and a few seconds for it to start.
TEST(SingleInstance, ARelaunchedInstanceWaitsWhileTheOldOneQuitsAndGivesUpOnlyIfItStays) {
  enum class Previous { thisProcess, anotherProcess, unknown };
  struct Case {
    const char* name;
    bool quitting;      // the holder has marked itself as quitting
    Previous previous;  // the process named as the one that relaunched
    double releasedAt;  // when the holder lets the lock go
    bool locked;
    double endedAt;
  };
  const Case cases[] = {
      {"a slow quit", true, Previous::thisProcess, 20, true, 20},
      {"a quick one, not yet marked", false, Previous::thisProcess, 3, true, 3},
      {"the old one stays", false, Previous::thisProcess, 20, false, 5},
      {"another instance quits", true, Previous::anotherProcess, 20, false, 5},
      {"an old mark without a process", true, Previous::unknown, 20, false, 5},
      {"a quit that never ends", true, Previous::thisProcess, 1000, false, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    SingleInstance old(folder.path());
    ASSERT_TRUE(old.lock());
    if (c.quitting) {
      old.markQuitting();
      EXPECT_FALSE(std::filesystem::exists(old.socketFile())) << "a quitting instance listens";
    }
    VirtualTime time;
    time.onPause = [&](double now) {
      if (now >= c.releasedAt) old.release();
    };
    std::optional<pid_t> previous;
    if (c.previous == Previous::thisProcess) previous = ::getpid();
    if (c.previous == Previous::anotherProcess) previous = ::getppid();
    SingleInstance relaunched(folder.path(), time.pacing());
    EXPECT_EQ(relaunched.lockOnceQuit(previous, 5), c.locked);
    EXPECT_EQ(relaunched.isLocked(), c.locked);
    EXPECT_TRUE(relaunched.lastProblem().empty()) << relaunched.lastProblem();
    EXPECT_GE(time.now, c.endedAt - 1e-9);
    EXPECT_LT(time.now, c.endedAt + 0.1);
    const bool stuck = !c.locked && c.quitting && c.previous == Previous::thisProcess;
    EXPECT_EQ(relaunched.holderStillQuitting(),
              stuck ? std::optional<pid_t>(::getpid()) : std::nullopt);
  }
}

// A plain start waits for an instance that is quitting, up to 30 s, and then runs (or,
// past them, gives up on it); an instance that is not quitting is asked to show its window. One
// that starts to quit, or ends, while it is asked is waited for or followed in the same way.
TEST(SingleInstance, AStartWaitsForAQuittingInstanceAndCallsOnlyTheOthersRunning) {
  using Start = SingleInstance::Start;
  struct Case {
    const char* name;
    bool quitting;      // the holder has marked itself as quitting before the start
    bool listening;     // its socket is there to be asked
    double quitsAt;     // when it marks itself as quitting (never when negative)
    double releasedAt;  // when it lets the lock go
    Start start;
    double endedAt;
    bool waited;  // the start said that it waits
  };
  const Case cases[] = {
      {"a slow quit", true, false, -1, 20, Start::locked, 20, true},
      {"a running instance", false, true, -1, 20, Start::shown, 0, false},
      {"one that does not answer", false, false, -1, 20, Start::running, 2, false},
      {"one that starts to quit while asked", false, false, 1, 20, Start::locked, 20, true},
      {"one that ends while asked", false, false, -1, 1, Start::locked, 2, false},
      {"a quit that never ends", true, false, -1, 1000, Start::stillQuitting, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    SingleInstance old(folder.path());
    ASSERT_TRUE(old.lock());
    if (c.quitting) old.markQuitting();
    if (!c.listening) std::filesystem::remove(old.socketFile());
    VirtualTime time;
    time.onPause = [&](double now) {
      if (c.quitsAt >= 0 && now >= c.quitsAt) old.markQuitting();
      if (now >= c.releasedAt) old.release();
    };
    SingleInstance next(folder.path(), time.pacing());
    int waits = 0;
    EXPECT_EQ(next.lockOrShowRunning(2, [&] { ++waits; }), c.start);
    EXPECT_EQ(next.isLocked(), c.start == Start::locked);
    EXPECT_TRUE(next.lastProblem().empty()) << next.lastProblem();
    EXPECT_EQ(waits, c.waited ? 1 : 0);
    EXPECT_GE(time.now, c.endedAt - 1e-9);
    EXPECT_LT(time.now, c.endedAt + 0.1);
    EXPECT_EQ(next.holderStillQuitting(),
              c.start == Start::stillQuitting ? std::optional<pid_t>(::getpid()) : std::nullopt);
  }
}

}  // namespace
}  // namespace dictello
