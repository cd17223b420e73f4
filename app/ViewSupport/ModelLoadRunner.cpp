#include "app/ViewSupport/ModelLoadRunner.hpp"

#include "platform/base/Error.hpp"

#include <QPointer>

#include <memory>
#include <utility>

namespace dictello {

namespace {

// One load, shared by the worker and the main-queue work it posts. The receiver is
// only read on the main thread; the handlers are dropped there when the load ends, so
// a report the service might still make afterwards reaches nobody.
struct LoadRecord {
  QPointer<QObject> receiver;
  ModelLoadRunner::Reports reports;
  ModelLoadRunner::Always always;
  bool ended = false;

  bool viewLives() const { return !ended && !receiver.isNull(); }
};

}  // namespace

ModelLoadRunner::ModelLoadRunner(TranscriptionServiceProtocol& service,
                                 platform::TaskPool& taskPool, platform::MainQueue& mainQueue)
    : service_(service), taskPool_(taskPool), mainQueue_(mainQueue) {}

void ModelLoadRunner::load(QObject* receiver, Reports reports, Always always) const {
  run(
      [](TranscriptionServiceProtocol& service,
         TranscriptionServiceProtocol::StatusCallback onStatus,
         TranscriptionServiceProtocol::ProgressCallback onProgress) {
        service.loadModel(std::move(onStatus), std::move(onProgress));
      },
      receiver, std::move(reports), std::move(always));
}

void ModelLoadRunner::switchModel(AsrModelInfo model, QObject* receiver, Reports reports,
                                  Always always) const {
  run(
      [model](TranscriptionServiceProtocol& service,
              TranscriptionServiceProtocol::StatusCallback onStatus,
              TranscriptionServiceProtocol::ProgressCallback onProgress) {
        service.switchModel(model, std::move(onStatus), std::move(onProgress));
      },
      receiver, std::move(reports), std::move(always));
}

void ModelLoadRunner::run(Call call, QObject* receiver, Reports reports, Always always) const {
  auto record = std::make_shared<LoadRecord>();
  record->receiver = receiver;
  record->reports = std::move(reports);
  record->always = std::move(always);

  TranscriptionServiceProtocol& service = service_;
  platform::MainQueue& mainQueue = mainQueue_;
  taskPool_.spawn([call = std::move(call), &service, &mainQueue, record] {
    // Each report is posted at once, from whichever thread makes it: the main queue runs
    // work in the order it was posted, which is the order of the reports.
    auto onStatus = [&mainQueue, record](const std::string& status) {
      mainQueue.async([record, status] {
        if (record->viewLives() && record->reports.status) record->reports.status(status);
      });
    };
    auto onProgress = [&mainQueue, record](const ModelLoadProgress& progress) {
      mainQueue.async([record, progress] {
        if (record->viewLives() && record->reports.progress) record->reports.progress(progress);
      });
    };

    ModelLoadOutcome outcome;
    try {
      call(service, onStatus, onProgress);
    } catch (...) {
      outcome.failure = platform::describeCurrentException();
    }

    mainQueue.async([record, outcome] {
      const bool viewLives = record->viewLives();
      record->ended = true;
      Reports reports = std::move(record->reports);
      Always always = std::move(record->always);
      if (always) always(outcome);
      if (viewLives && !record->receiver.isNull() && reports.finished) reports.finished(outcome);
    });
  });
}

}  // namespace dictello
