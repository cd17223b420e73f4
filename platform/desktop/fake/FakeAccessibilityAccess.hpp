#pragma once
// Accessibility trust for tests: the test sets whether the process is trusted and counts
// the trust tests and the prompts the application asked for (a prompt is only shown
// while untrusted).
// Thread safety: test thread only.

#include "platform/desktop/AccessibilityAccess.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace platform {

class FakeAccessibilityAccess final : public AccessibilityAccess {
 public:
  bool isProcessTrusted() override {
    ++checks_;
    return trusted_;
  }
  bool isProcessTrustedWithPrompt() override {
    ++checks_;
    ++promptingChecks_;
    if (!trusted_) ++prompts_;
    return trusted_;
  }

  std::optional<UntrustedReason> untrustedReason() override {
    if (trusted_) return std::nullopt;
    return reason_;
  }

  // Trusted clears the reason; untrusted without a reason is the trust of a desktop that
  // cannot say why.
  void setTrusted(bool trusted) {
    trusted_ = trusted;
    if (trusted) reason_.reset();
  }
  void setUntrusted(UntrustedReason reason) {
    trusted_ = false;
    reason_ = std::move(reason);
  }
  std::size_t promptCount() const { return prompts_; }
  std::size_t checkCount() const { return checks_; }
  // Trust tests that asked for the prompt, whether one was shown or not.
  std::size_t promptingCheckCount() const { return promptingChecks_; }

 private:
  bool trusted_ = true;
  std::optional<UntrustedReason> reason_;
  std::size_t prompts_ = 0;
  std::size_t checks_ = 0;
  std::size_t promptingChecks_ = 0;
};

}  // namespace platform
