#pragma once
// A key poster for tests: records every keystroke with its virtual time instead of
// posting it, and can be told to refuse strokes as a desktop without injection would, or
// as one where held keys are in the way.
// Thread safety: test thread only.

#include "platform/desktop/Clock.hpp"
#include "platform/desktop/KeyEventPoster.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

class RecordingKeyEventPoster final : public KeyEventPoster {
 public:
  struct Stroke {
    int keyCode = 0;
    std::uint64_t flags = 0;
    double uptime = 0;
    friend bool operator==(const Stroke&, const Stroke&) = default;
  };

  // clock: not owned; must outlive this.
  explicit RecordingKeyEventPoster(const Clock& clock) : clock_(clock) {}
  KeyStrokeResult postKeyStroke(int macKeyCode, std::uint64_t flags) override;

  // Called with each recorded stroke, as the focused application would receive it (a
  // test's paste target reads the pasteboard here).
  void setOnStroke(std::function<void(const Stroke&)> onStroke) { onStroke_ = std::move(onStroke); }
  // While failing, strokes are refused and not recorded.
  void setFailing(bool failing) {
    refusal_ = failing ? std::optional(KeyStrokeResult::notCreated()) : std::nullopt;
  }
  // Strokes are refused with this result, and not recorded, until it is set to nothing.
  void setRefusal(std::optional<KeyStrokeResult> refusal) { refusal_ = std::move(refusal); }
  const std::vector<Stroke>& strokes() const { return strokes_; }
  std::size_t refusedCount() const { return refused_; }

 private:
  const Clock& clock_;
  std::optional<KeyStrokeResult> refusal_;
  std::function<void(const Stroke&)> onStroke_;
  std::vector<Stroke> strokes_;
  std::size_t refused_ = 0;
};

}  // namespace platform
