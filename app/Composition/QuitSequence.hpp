#pragma once
// The application's quit, in its order, each step with a bound of its own that is a timer
// on the main queue, not a promise of the work it waits for:
//   1. started: a start from then on waits for this instance to end;
//   2. the dictation the user has just spoken is finished (recognised, pasted, its
//      clipboard back), for at most dictationBound seconds;
//   3. the work on the task pool (a model load, a download, a recognition) is asked to
//      stop, and waited for at most stopBound seconds;
//   4. the clipboard is given back (a paste already posted keeps its restore, which waits
//      for its delay and for its target to fetch the text), for at most clipboardBound
//      seconds;
//   5. end: the event loop is asked to end.
// Past a bound the quit goes on all the same, and the log says what was left behind: a text
// not posted yet is dropped (one already posted only waits for its target's fetch and its
// restore), a call still running is named and the process ends without waiting for it
// (workStopped).
// The owner gives the steps; a step that finishes later calls its `done` on the main
// queue, and a `done` that comes after its bound does nothing. The steps, and the main
// queue, are not owned and must outlive the sequence. Thread safety: main thread only.

#include "app/Services/TextInjectionService.hpp"
#include "platform/desktop/Cancellable.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MainQueue;
}

namespace dictello {

class QuitSequence {
 public:
  // The longest the quit waits for the dictation it came after, in seconds.
  static constexpr double dictationBound = 3.0;
  // The longest it waits for the work to stop once asked: twice what the work takes (a
  // load or a recognition stops between two operations of the model runtime, a transfer
  // within about a second).
  static constexpr double stopBound = 2.0;
  static constexpr double stopPollInterval = 0.02;
  // The longest it waits for the clipboard to be given back: a posted paste's restore,
  // which waits for the target's fetch up to fetchWaitBound after the paste (made before
  // this step), so the quit lets that wait end as it would without a quit.
  static constexpr double clipboardBound = TextInjectionService::fetchWaitBound + 0.5;
  // The longest the clipboard manager is given to take the clipboard once the event loop
  // has ended (LinuxDesktop's handover, which is then the only wait for it: Qt's own at the
  // application's destruction is skipped when the manager has not answered).
  static constexpr double handoverBound = 3.0;
  // From the start of a quit to the end of the process: every step's bound, and two
  // seconds for the teardown around them.
  static constexpr double processEndBound =
      dictationBound + stopBound + clipboardBound + handoverBound + 2.0;

  // What a dictation given up at its bound leaves behind.
  enum class Abandoned {
    // A text not posted yet, which goes with it.
    textDropped,
    // A posted paste whose target has not fetched the text yet.
    fetchDue,
    // A text its target has fetched, whose clipboard is due back.
    textPasted,
  };

  struct Steps {
    std::function<void()> started;
    // Calls done once the dictation whose key came up has finished; inside the call when
    // there is none.
    std::function<void(std::function<void()> done)> finishDictation;
    // The dictation's bound has passed: its wait is given up, leaving what it says.
    std::function<Abandoned()> abandonDictation;
    // Asks the work to stop and returns at once: the calls still running, named.
    std::function<std::vector<std::string>()> stopWork;
    // The calls still running, named.
    std::function<std::vector<std::string>()> runningWork;
    // Calls done once the clipboard is back; inside the call when nothing is due.
    std::function<void(std::function<void()> done)> giveClipboardBack;
    std::function<void()> end;
  };

  QuitSequence(platform::MainQueue& mainQueue, Steps steps);
  ~QuitSequence();
  QuitSequence(const QuitSequence&) = delete;
  QuitSequence& operator=(const QuitSequence&) = delete;

  // Runs the quit; the first call only, later ones do nothing.
  void start();
  bool isStarted() const { return phase_ != Phase::idle; }
  bool hasEnded() const { return phase_ == Phase::ended; }
  // False when the stop's bound passed with a call still running: the process must then
  // end without waiting for that call (nor destroying what it touches).
  bool workStopped() const { return workStopped_; }

 private:
  enum class Phase { idle, dictation, stop, clipboard, ended };
  void waitForDictation();
  void stopWork();
  void workStoppedOrOverdue(bool overdue);
  void giveClipboardBack();
  void end();
  // `next` once this phase is still the one running; nothing after its bound.
  std::function<void()> inPhase(Phase phase, std::function<void()> next);
  void cancelTimers();

  platform::MainQueue& mainQueue_;
  Steps steps_;
  Phase phase_ = Phase::idle;
  bool workStopped_ = true;
  platform::CancelToken deadline_;
  platform::CancelToken poll_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace dictello
