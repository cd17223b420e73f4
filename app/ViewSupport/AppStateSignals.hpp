#pragma once
// The views' way of hearing about AppState: one Qt signal per observed field, emitted
// after the change has taken effect, at the main queue's next turn, so a slot reads the
// new value. AppState tells its observers before every assignment, equal values
// included; several assignments of a field within one turn give one signal, and a signal
// does not promise that the value differs from before: a view that cares compares with
// the last value it saw.
// The state and the main queue are not owned and must outlive this.
// Thread safety: main thread only (AppState changes only there).

#include "app/Models/AppState.hpp"
#include "platform/desktop/Cancellable.hpp"

#include <QObject>

#include <array>
#include <memory>

namespace platform {
class MainQueue;
}

namespace dictello {

class AppStateSignals : public QObject {
  Q_OBJECT

 public:
  AppStateSignals(AppState& appState, platform::MainQueue& mainQueue, QObject* parent = nullptr);
  ~AppStateSignals() override;

  AppState& appState() const { return appState_; }

 signals:
  void dictationStatusChanged();
  void wordsTodayChanged();
  void lastTranscriptionChanged();
  void isInTryItModeChanged();
  void hotkeyUnavailableReasonChanged();

 private:
  void schedule(AppState::Field field);
  void emitChanged(AppState::Field field);

  AppState& appState_;
  platform::MainQueue& mainQueue_;
  std::array<platform::CancelToken, 5> observers_;
  std::array<bool, 5> pending_{};
  // Shared with the queued blocks, so one that runs after this is gone does nothing.
  std::shared_ptr<AppStateSignals*> self_;
};

}  // namespace dictello
