#pragma once
// The one observable model of the application, shared by the dictation pipeline and the
// views: the dictation status, the words dictated since launch, the last recognised text,
// the try-it flag of onboarding and why the hotkey cannot be watched, when its watch
// failed to start as the pipeline started. Every assignment of these five notifies their
// observers just before it takes effect, also when the value does not change
// (ObservationRegistrar.hpp); showOverlay counts as a read of the status. The running
// total of words and the onboarding flag live in the user defaults ("totalWords",
// "isOnboardingComplete"), read and written at every access and not observed.
// Owns its observation registry; the user defaults are not owned and must outlive it.
// Thread safety: main thread only.

#include "app/Extensions/ObservationRegistrar.hpp"
#include "app/Models/DictationStatus.hpp"
#include "platform/desktop/AccessibilityAccess.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class UserDefaults;
}

namespace dictello {

class AppState {
 public:
  enum class Field {
    dictationStatus,
    wordsToday,
    lastTranscription,
    isInTryItMode,
    hotkeyUnavailableReason,
  };

  static constexpr const char* totalWordsKey = "totalWords";
  static constexpr const char* isOnboardingCompleteKey = "isOnboardingComplete";

  explicit AppState(platform::UserDefaults& defaults);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  DictationStatus dictationStatus() const;
  void setDictationStatus(DictationStatus status);
  // Words dictated since the application started; never stored.
  std::int64_t wordsToday() const;
  void setWordsToday(std::int64_t words);
  // The text of the last non-empty recognition.
  std::string lastTranscription() const;
  void setLastTranscription(std::string text);
  // While true, a finished dictation is not inserted into the focused application.
  bool isInTryItMode() const;
  void setIsInTryItMode(bool on);
  // Why the hotkey watch could not start; nothing while the watch runs or before it is
  // started.
  std::optional<platform::UntrustedReason> hotkeyUnavailableReason() const;
  void setHotkeyUnavailableReason(std::optional<platform::UntrustedReason> reason);

  // Whether the overlay is up: the status is not idle. Observed as the status.
  bool showOverlay() const;

  std::int64_t totalWords() const;
  void setTotalWords(std::int64_t words);
  bool isOnboardingComplete() const;
  void setIsOnboardingComplete(bool complete);

  // Seconds saved by dictating instead of typing: totalWords ÷ 70 × 0.75 × 60.
  double timeSavedSeconds() const;
  // The same figure as shown: "59s", "10m", "1h 1m", "1h".
  std::string timeSavedFormatted() const;
  static double timeSavedSeconds(std::int64_t totalWords);
  static std::string formatTimeSaved(std::int64_t totalWords);

  // Calls onWillSet before every assignment of field, until the token is cancelled.
  platform::CancelToken observe(Field field, std::function<void()> onWillSet);

 private:
  platform::UserDefaults& defaults_;
  ObservationRegistrar registrar_;
  DictationStatus dictationStatus_ = DictationStatus::idle;
  std::int64_t wordsToday_ = 0;
  std::string lastTranscription_;
  bool isInTryItMode_ = false;
  std::optional<platform::UntrustedReason> hotkeyUnavailableReason_;
};

}  // namespace dictello
