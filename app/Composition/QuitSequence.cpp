/*
 * Runs the quit as the phases dictation, stop, clipboard and ended, each begun by the previous
 * one's done callback or its deadline timer. Every callback given to a step or timer is wrapped by
 * inPhase, so it acts only while its phase is current and the sequence exists. cancelTimers clears
 * the deadline and poll at each phase change.
 */
#include "app/Composition/QuitSequence.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <utility>

namespace dictello {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // The names are joined with commas: {"load", "download"} gives "load, download", and an empty
  // list gives an empty string.
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The log's line for a dictation given up at its bound, with the bound's "%.0f".
const char* abandonedLine(QuitSequence::Abandoned abandoned) {
  // textDropped falls out of the switch to the last return, which serves any other value too.
  switch (abandoned) {
    case QuitSequence::Abandoned::textDropped:
      break;
    case QuitSequence::Abandoned::fetchDue:
      return "[Dictello] Quit: the dictation did not finish within %.0f s; its paste was "
             "posted, and its clipboard is given back once the application pasted into has "
             "fetched the text";
    case QuitSequence::Abandoned::textPasted:
      return "[Dictello] Quit: the dictation did not finish within %.0f s; its text was pasted, "
             "its clipboard is given back next";
  }
  return "[Dictello] Quit: the dictation did not finish within %.0f s; its text is dropped";
}

}  // namespace

QuitSequence::QuitSequence(platform::MainQueue& mainQueue, Steps steps)
    : mainQueue_(mainQueue), steps_(std::move(steps)) {}

QuitSequence::~QuitSequence() {
  // Resetting alive_ first makes every queued inPhase wrapper see an expired weak pointer, so none
  // touches this after destruction.
  alive_.reset();
  cancelTimers();
}

void QuitSequence::start() {
  if (phase_ != Phase::idle) return;
  phase_ = Phase::dictation;
  if (steps_.started) steps_.started();
  waitForDictation();
}

std::function<void()> QuitSequence::inPhase(Phase phase, std::function<void()> next) {
  std::weak_ptr<int> alive = alive_;
  return [this, alive, phase, next = std::move(next)] {
    // The phase check drops a done that arrives after a bound has already moved the sequence on.
    if (alive.lock() && phase_ == phase) next();
  };
}

void QuitSequence::cancelTimers() {
  if (deadline_) deadline_->cancel();
  if (poll_) poll_->cancel();
  deadline_.reset();
  poll_.reset();
}

void QuitSequence::waitForDictation() {
  steps_.finishDictation(inPhase(Phase::dictation, [this] { stopWork(); }));
  // finishDictation may call done inside the call when no dictation is running, which has already
  // moved on to stopWork; no deadline is set then.
  if (phase_ != Phase::dictation) return;
  deadline_ =
      mainQueue_.asyncAfter(dictationBound, inPhase(Phase::dictation, [this] {
                              Logger::log(abandonedLine(steps_.abandonDictation()), dictationBound);
                              stopWork();
                            }));
}

void QuitSequence::stopWork() {
  cancelTimers();
  phase_ = Phase::stop;
  if (steps_.stopWork().empty()) return giveClipboardBack();
  // The sequence polls every 0.02 s until runningWork is empty, racing the 2 s deadline; whichever
  // fires first cancels the other through cancelTimers.
  poll_ = mainQueue_.every(stopPollInterval, inPhase(Phase::stop, [this] {
                             if (steps_.runningWork().empty()) workStoppedOrOverdue(false);
                           }));
  deadline_ = mainQueue_.asyncAfter(stopBound,
                                    inPhase(Phase::stop, [this] { workStoppedOrOverdue(true); }));
}

void QuitSequence::workStoppedOrOverdue(bool overdue) {
  cancelTimers();
  if (overdue) {
    const auto running = steps_.runningWork();
    if (!running.empty()) {
      workStopped_ = false;
      Logger::log(
          "[Dictello] Quit: still running %.0f s after the stop was asked: %@; the process "
          "ends without waiting for it",
          stopBound, joined(running));
    }
  }
  giveClipboardBack();
}

void QuitSequence::giveClipboardBack() {
  phase_ = Phase::clipboard;
  steps_.giveClipboardBack(inPhase(Phase::clipboard, [this] { end(); }));
  if (phase_ != Phase::clipboard) return;
  deadline_ = mainQueue_.asyncAfter(clipboardBound, inPhase(Phase::clipboard, [this] {
                                      Logger::log(
                                          "[Dictello] Quit: the clipboard was not given back "
                                          "within %.1f s",
                                          clipboardBound);
                                      end();
                                    }));
}

void QuitSequence::end() {
  cancelTimers();
  phase_ = Phase::ended;
  steps_.end();
}

}  // namespace dictello
