/*
 * Turns AppState's per-field observer callbacks into Qt signals. The constructor registers one
 * observer per field in kFields, and each observer calls schedule, which posts at most one
 * emission per field to the main queue. emitChanged then clears that field's pending flag and
 * emits the matching signal. The destructor nulls the shared self_ pointer, so emissions queued
 * before destruction do nothing.
 */
#include "app/ViewSupport/AppStateSignals.hpp"

#include "platform/desktop/MainQueue.hpp"

namespace dictello {

namespace {

// pending_ is indexed by the field's enum value, so every field listed here must have a value
// below the arrays' size of five.
constexpr std::array kFields{AppState::Field::dictationStatus, AppState::Field::wordsToday,
                             AppState::Field::lastTranscription, AppState::Field::isInTryItMode,
                             AppState::Field::hotkeyUnavailableReason};

}  // namespace

AppStateSignals::AppStateSignals(AppState& appState, platform::MainQueue& mainQueue,
                                 QObject* parent)
    : QObject(parent),
      appState_(appState),
      mainQueue_(mainQueue),
      self_(std::make_shared<AppStateSignals*>(this)) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const AppState::Field field = kFields[i];
    observers_[i] = appState_.observe(field, [this, field] { schedule(field); });
  }
}

AppStateSignals::~AppStateSignals() {
  *self_ = nullptr;
  for (auto& token : observers_)
    if (token) token->cancel();
}

void AppStateSignals::schedule(AppState::Field field) {
  bool& pending = pending_[std::size_t(field)];
  // Coalesces changes: a second change of the field before the posted block runs finds the flag
  // set and posts nothing more.
  if (pending) return;
  pending = true;
  std::weak_ptr<AppStateSignals*> weak = self_;
  mainQueue_.async([weak, field] {
    const auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->emitChanged(field);
  });
}

void AppStateSignals::emitChanged(AppState::Field field) {
  // The flag is cleared before the signal goes out, so a change that a slot makes schedules a
  // fresh signal.
  pending_[std::size_t(field)] = false;
  switch (field) {
    case AppState::Field::dictationStatus:
      emit dictationStatusChanged();
      break;
    case AppState::Field::wordsToday:
      emit wordsTodayChanged();
      break;
    case AppState::Field::lastTranscription:
      emit lastTranscriptionChanged();
      break;
    case AppState::Field::isInTryItMode:
      emit isInTryItModeChanged();
      break;
    case AppState::Field::hotkeyUnavailableReason:
      emit hotkeyUnavailableReasonChanged();
      break;
  }
}

}  // namespace dictello
