/*
 * Checks that X11InjectionLedger tracks held keys only while a tap listens: startListening seeds
 * the keys already down, and a key stays held until every keyboard that pressed it lets go. expect
 * gives a ticket that waitUntilSeen waits on until consume takes the matching note; without a tap
 * the wait fails.
 */
#include "platform/desktop/x11/X11InjectionLedger.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::X11InjectionLedger;

TEST(X11InjectionLedger, TheUsersKeysAreHeldUntilEverySourceLetsGo) {
  X11InjectionLedger ledger;
  ledger.userKey(3, 50, true);
  EXPECT_FALSE(ledger.userHolds(50)) << "no tap listens yet";

  ledger.startListening({62});  // down when the tap started
  EXPECT_TRUE(ledger.userHolds(62));
  ledger.userKey(3, 50, true);
  ledger.userKey(4, 50, true);  // the same key on a second keyboard
  ledger.userKey(3, 50, false);
  EXPECT_TRUE(ledger.userHolds(50));
  EXPECT_FALSE(ledger.userHoldsOn(3, 50)) << "that keyboard let go";
  EXPECT_TRUE(ledger.userHoldsOn(4, 50));
  // A key seeded at the start has no keyboard, so it counts as held on any keyboard and is
  // released by any keyboard, as device 5 shows below.
  EXPECT_TRUE(ledger.userHoldsOn(3, 62)) << "down at the start, on a keyboard unknown";
  ledger.userKey(4, 50, false);
  EXPECT_FALSE(ledger.userHolds(50));
  ledger.userKey(5, 62, false);
  EXPECT_FALSE(ledger.userHolds(62));

  ledger.userKey(3, 37, true);
  ledger.stopListening();
  EXPECT_FALSE(ledger.userHolds(37)) << "without a tap nobody knows";
}

TEST(X11InjectionLedger, AWaitEndsWhenTheTapHasSeenTheEventAndFailsWithoutATap) {
  X11InjectionLedger ledger;
  auto ticket = ledger.expect(50, false);
  EXPECT_FALSE(ledger.waitUntilSeen(ticket, 0ms)) << "no tap listens";

  ledger.startListening({});
  ticket = ledger.expect(55, false);
  EXPECT_FALSE(ledger.waitUntilSeen(ticket, 0ms));
  std::thread tap([&] { EXPECT_TRUE(ledger.consume(55, false)); });
  EXPECT_TRUE(ledger.waitUntilSeen(ticket, 10s));
  tap.join();
  EXPECT_FALSE(ledger.consume(55, false)) << "each note is taken back once";
}

}  // namespace
