#pragma once
// Runs the transcription service's blocking model loads for the views: the load or the
// switch goes to the task pool, and every status text, progress report and the final
// outcome come back to the main thread, in the order the service made them, the outcome
// after the last report.
//
// A view may be destroyed while its load runs (its window closed, its pane left). The
// work posted to the main queue therefore never holds the view: it holds a shared record
// of the load, which reaches the view only through a QPointer checked on the main
// thread. Once the view is gone its reports are dropped, while the `always` step of the
// load still runs (what must happen whether or not anyone watches, such as recording
// onboarding as complete).
//
// The service, pool and queue are not owned; they are the application's and must
// outlive every load started here. Thread safety: load and switchModel are called on the
// main thread; every handler runs on the main thread.

#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/TranscriptionServiceProtocol.hpp"
#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/TaskPool.hpp"

#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace dictello {

// How a load ended: nothing for success, else the error's description.
struct ModelLoadOutcome {
  std::optional<std::string> failure;

  bool succeeded() const { return !failure.has_value(); }
  friend bool operator==(const ModelLoadOutcome&, const ModelLoadOutcome&) = default;
};

class ModelLoadRunner {
 public:
  // What the view is told, each only while the view lives. Any member may be empty.
  struct Reports {
    std::function<void(const std::string& status)> status;
    std::function<void(const ModelLoadProgress& progress)> progress;
    std::function<void(const ModelLoadOutcome&)> finished;
  };
  // Runs at the end whether or not the view lives, before Reports::finished.
  using Always = std::function<void(const ModelLoadOutcome&)>;

  // service, taskPool, mainQueue: not owned; must outlive every load started here.
  ModelLoadRunner(TranscriptionServiceProtocol& service, platform::TaskPool& taskPool,
                  platform::MainQueue& mainQueue);

  // Loads the active model choice (TranscriptionServiceProtocol::loadModel).
  // receiver: the view the reports are for; may be null (then only `always` runs).
  void load(QObject* receiver, Reports reports, Always always = {}) const;
  // Makes model the active choice and loads it (TranscriptionServiceProtocol::switchModel).
  void switchModel(AsrModelInfo model, QObject* receiver, Reports reports,
                   Always always = {}) const;

 private:
  using Call = std::function<void(TranscriptionServiceProtocol&,
                                  TranscriptionServiceProtocol::StatusCallback,
                                  TranscriptionServiceProtocol::ProgressCallback)>;
  void run(Call call, QObject* receiver, Reports reports, Always always) const;

  TranscriptionServiceProtocol& service_;
  platform::TaskPool& taskPool_;
  platform::MainQueue& mainQueue_;
};

}  // namespace dictello
