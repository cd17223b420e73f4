/*
 * Tests PermissionService over fake accessibility and microphone access, counting how the
 * accessibility fake is queried and answering microphone requests by hand. It covers the mapping
 * from platform authorization to PermissionStatus and when a microphone request's callback fires.
 */
#include "app/Services/PermissionService.hpp"

#include "platform/desktop/fake/FakeAccessibilityAccess.hpp"
#include "platform/desktop/fake/FakeMicrophoneAccess.hpp"

#include <gtest/gtest.h>

namespace dictello {
namespace {

using platform::MicrophoneAuthorization;

TEST(PermissionService, ARequestAsksWithThePromptAndACheckWithout) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    platform::FakeAccessibilityAccess accessibility;
    platform::FakeMicrophoneAccess microphone;
    accessibility.setTrusted(trusted);
    PermissionService service(accessibility, microphone);
    service.requestAccessibility();
    EXPECT_EQ(accessibility.checkCount(), 1u);
    // requestAccessibility makes exactly one check, and that check prompts.
    EXPECT_EQ(accessibility.promptingCheckCount(), 1u);
    // An untrusted check reads as notDetermined rather than denied, and it adds a plain check with
    // no prompt.
    EXPECT_EQ(service.checkAccessibility(),
              trusted ? PermissionStatus::granted : PermissionStatus::notDetermined);
    EXPECT_EQ(accessibility.checkCount(), 2u);
    EXPECT_EQ(accessibility.promptingCheckCount(), 1u) << "a check must never prompt";
  }
}

TEST(PermissionService, MicrophoneStatusAndRequest) {
  struct Case {
    MicrophoneAuthorization status;
    PermissionStatus expected;
  } cases[] = {
      {MicrophoneAuthorization::authorized, PermissionStatus::granted},
      {MicrophoneAuthorization::denied, PermissionStatus::denied},
      {MicrophoneAuthorization::restricted, PermissionStatus::denied},
      {MicrophoneAuthorization::notDetermined, PermissionStatus::notDetermined},
  };
  platform::FakeAccessibilityAccess accessibility;
  platform::FakeMicrophoneAccess microphone;
  PermissionService service(accessibility, microphone);
  // Both denied and restricted microphone authorization map to denied; notDetermined passes
  // through unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    microphone.setStatus(c.status);
    EXPECT_EQ(service.checkMicrophone(), c.expected);
  }

  std::vector<PermissionStatus> answers;
  microphone.setAutomaticAnswer(std::nullopt);
  // With no automatic answer, the callback is held until answerPending supplies one, so it has not
  // run yet.
  service.requestMicrophone([&](PermissionStatus s) { answers.push_back(s); });
  EXPECT_TRUE(answers.empty());
  microphone.answerPending(false);
  microphone.setAutomaticAnswer(true);
  // With an automatic answer, the second request's callback runs at once, after the first one's
  // denied.
  service.requestMicrophone([&](PermissionStatus s) { answers.push_back(s); });
  EXPECT_EQ(answers,
            (std::vector<PermissionStatus>{PermissionStatus::denied, PermissionStatus::granted}));
}

}  // namespace
}  // namespace dictello
