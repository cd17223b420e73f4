#pragma once
// Microphone authorisation for tests: the test sets the status, and answers requests at
// once (when an answer is set) or later by hand.
// Thread safety: test thread only.

#include "platform/desktop/MicrophoneAccess.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

class FakeMicrophoneAccess final : public MicrophoneAccess {
 public:
  MicrophoneAuthorization authorizationStatus() const override { return status_; }
  void requestAccess(std::function<void(bool granted)> done) override;

  std::optional<MicrophoneProblem> problem() const override {
    if (status_ == MicrophoneAuthorization::authorized) return std::nullopt;
    return problem_;
  }

  void setStatus(MicrophoneAuthorization status) { status_ = status; }
  // The reason given while access is not authorised (nothing: none known).
  void setProblem(std::optional<MicrophoneProblem> problem) { problem_ = std::move(problem); }
  // Requests are answered at once with this (nothing: they wait for answerPending).
  void setAutomaticAnswer(std::optional<bool> granted) { automaticAnswer_ = granted; }
  // Answers the waiting requests; the status becomes authorized or denied.
  void answerPending(bool granted);
  std::size_t requestCount() const { return requests_; }

 private:
  void answer(bool granted, const std::function<void(bool)>& done);

  MicrophoneAuthorization status_ = MicrophoneAuthorization::authorized;
  std::optional<bool> automaticAnswer_ = true;
  std::optional<MicrophoneProblem> problem_;
  std::vector<std::function<void(bool)>> pending_;
  std::size_t requests_ = 0;
};

}  // namespace platform
