/*
 * Each observable getter reports a read to the registrar before returning its field. Each setter
 * calls willSet before assigning, so observers run while the old value is still in place. The
 * Field enum's values are the registrar's keys. The total of words and the onboarding flag go
 * straight to the user defaults without notifying, and the time-saved figures are derived from
 * that total.
 */
#include "app/Models/AppState.hpp"

#include "app/Models/StoredSettings.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <cstdint>

namespace dictello {
namespace {
// Each Field's underlying value is its registrar key, so distinct fields never share observers.
constexpr int key(AppState::Field field) {
  return static_cast<int>(field);
}
}  // namespace

AppState::AppState(platform::UserDefaults& defaults) : defaults_(defaults) {}

DictationStatus AppState::dictationStatus() const {
  registrar_.access(key(Field::dictationStatus));
  return dictationStatus_;
}
void AppState::setDictationStatus(DictationStatus status) {
  // willSet runs before the assignment, so an observer that reads dictationStatus() still sees the
  // old status.
  registrar_.willSet(key(Field::dictationStatus));
  dictationStatus_ = status;
}

std::int64_t AppState::wordsToday() const {
  registrar_.access(key(Field::wordsToday));
  return wordsToday_;
}
void AppState::setWordsToday(std::int64_t words) {
  registrar_.willSet(key(Field::wordsToday));
  wordsToday_ = words;
}

std::string AppState::lastTranscription() const {
  registrar_.access(key(Field::lastTranscription));
  return lastTranscription_;
}
void AppState::setLastTranscription(std::string text) {
  registrar_.willSet(key(Field::lastTranscription));
  lastTranscription_ = std::move(text);
}

bool AppState::isInTryItMode() const {
  registrar_.access(key(Field::isInTryItMode));
  return isInTryItMode_;
}
void AppState::setIsInTryItMode(bool on) {
  registrar_.willSet(key(Field::isInTryItMode));
  isInTryItMode_ = on;
}

std::optional<platform::UntrustedReason> AppState::hotkeyUnavailableReason() const {
  registrar_.access(key(Field::hotkeyUnavailableReason));
  return hotkeyUnavailableReason_;
}
void AppState::setHotkeyUnavailableReason(std::optional<platform::UntrustedReason> reason) {
  registrar_.willSet(key(Field::hotkeyUnavailableReason));
  hotkeyUnavailableReason_ = std::move(reason);
}

bool AppState::showOverlay() const {
  // The read goes through dictationStatus(), so a tracking scope that calls showOverlay watches
  // the status field.
  return dictello::showOverlay(dictationStatus());
}

std::int64_t AppState::totalWords() const {
  return StoredSettings::totalWords(defaults_);
}
void AppState::setTotalWords(std::int64_t words) {
  // The write goes straight to the defaults without willSet, so no observer hears it.
  defaults_.setInteger(totalWordsKey, words);
}

bool AppState::isOnboardingComplete() const {
  return StoredSettings::isOnboardingComplete(defaults_);
}
void AppState::setIsOnboardingComplete(bool complete) {
  defaults_.setBool(isOnboardingCompleteKey, complete);
}

double AppState::timeSavedSeconds(std::int64_t totalWords) {
  // For example, 70 words give 1 × 0.75 × 60 = 45 seconds, and 5600 words give 3600.
  return static_cast<double>(totalWords) / 70.0 * 0.75 * 60.0;
}

std::string AppState::formatTimeSaved(std::int64_t totalWords) {
  double seconds = timeSavedSeconds(totalWords);
  // Whole seconds, truncated toward zero.
  auto s = seconds >= 9.2e18    ? INT64_MAX
           : seconds <= -9.2e18 ? INT64_MIN
                                : static_cast<std::int64_t>(seconds);
  if (s < 60) return std::to_string(s) + "s";
  // For example, 1000 words give 642 seconds, which is "10m".
  if (s < 3600) return std::to_string(s / 60) + "m";
  auto h = s / 3600;
  auto m = (s % 3600) / 60;
  // For example, 5700 words give 3664 seconds, so h = 1 and m = 1, which is "1h 1m". 5600 words
  // give exactly 3600, which is "1h".
  if (m > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
  return std::to_string(h) + "h";
}

double AppState::timeSavedSeconds() const {
  return timeSavedSeconds(totalWords());
}
std::string AppState::timeSavedFormatted() const {
  return formatTimeSaved(totalWords());
}

platform::CancelToken AppState::observe(Field field, std::function<void()> onWillSet) {
  // The token holds the registrar's state weakly, so cancelling it after this AppState is gone
  // does nothing.
  return registrar_.addObserver(key(field), std::move(onWillSet));
}

}  // namespace dictello
