/*
 * Checks that posting a name calls only the observers registered under it, in registration order.
 * An observer that throws does not stop the rest, and a cancelled observer is not called again.
 * Observers may also cancel or register others while a post is running.
 */
#include "platform/desktop/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(NotificationCenterTest, DeliversByNameInRegistrationOrderUntilCancelled) {
  platform::NotificationCenter center;
  std::vector<std::string> heard;
  auto first = center.addObserver("openOnboarding", [&] { heard.push_back("first"); });
  auto other = center.addObserver("somethingElse", [&] { heard.push_back("other"); });
  // Throws during every post, yet "second" is still heard after it.
  auto failing = center.addObserver("openOnboarding", [] { throw std::runtime_error("x"); });
  auto second = center.addObserver("openOnboarding", [&] { heard.push_back("second"); });

  center.post("openOnboarding");
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));

  first->cancel();
  heard.clear();
  center.post("openOnboarding");
  EXPECT_EQ(heard, (std::vector<std::string>{"second"}));
}

// In the first post, changer cancels victim, which comes later in order, so victim never runs. An
// observer added mid-post is first called on the next post. The null check keeps changer from
// adding one each time.
TEST(NotificationCenterTest, ObserversMayChangeTheRegistryWhileBeingCalled) {
  platform::NotificationCenter center;
  std::vector<std::string> heard;
  platform::CancelToken late;
  platform::CancelToken victim;
  auto changer = center.addObserver("n", [&] {
    heard.push_back("changer");
    victim->cancel();
    if (!late) late = center.addObserver("n", [&] { heard.push_back("late"); });
  });
  victim = center.addObserver("n", [&] { heard.push_back("victim"); });

  center.post("n");
  EXPECT_EQ(heard, std::vector<std::string>{"changer"});
  heard.clear();
  center.post("n");
  EXPECT_EQ(heard, (std::vector<std::string>{"changer", "late"}));
}

}  // namespace
