#pragma once
// A transcription service for tests of what drives model loads (the warm-up, the
// settings' model actions): each loadModel or switchModel call takes the next script,
// makes its reports from worker threads of its own (each report on a new thread,
// joined before the next, so the order is the script's), optionally stops at gates the
// test opens, and then returns or throws. It records which model each call asked for:
// for a load, the active choice stored in the defaults at the moment of the call; for a
// switch, its argument (which it also stores as the active choice, as the real service
// does). Header only; include it only from tests that link the application.
// Thread safety: every operation may be called from any thread.

#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/TranscriptionServiceProtocol.hpp"
#include "platform/base/Error.hpp"
#include "platform/desktop/UserDefaults.hpp"
#include "tests/support/Gate.hpp"

#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedTranscriptionService final : public dictello::TranscriptionServiceProtocol {
 public:
  // One report: a status text, a progress fraction with its step, or a pause at a gate
  // (no report: the call waits there until the test opens it).
  struct Report {
    using Step = dictello::ModelLoadStep;
    std::optional<std::string> status;
    dictello::ModelLoadProgress reported;
    std::shared_ptr<Gate> pause;

    static Report text(std::string s) { return Report{std::move(s), {}, nullptr}; }
    static Report progress(double f, Step step = Step::downloading) {
      return Report{std::nullopt, {f, step}, nullptr};
    }
    static Report pauseAt(std::shared_ptr<Gate> gate) {
      return Report{std::nullopt, {}, std::move(gate)};
    }
  };

  struct Script {
    std::vector<Report> reports;
    // When set, the call throws a platform::Error with this description after its reports.
    std::optional<std::string> failure;
    // When set, the call waits at this gate before its first report.
    std::shared_ptr<Gate> beforeReports;
    // When set, the call waits at this gate after its last report, before it ends.
    std::shared_ptr<Gate> beforeEnd;
  };

  // Appends reports to the script, then a pause at a new gate, which it returns.
  static std::shared_ptr<Gate> appendStage(Script& script, const std::vector<Report>& reports) {
    script.reports.insert(script.reports.end(), reports.begin(), reports.end());
    auto pause = std::make_shared<Gate>();
    script.reports.push_back(Report::pauseAt(pause));
    return pause;
  }

  enum class Kind { load, switchModel };
  struct Call {
    Kind kind;
    dictello::AsrModelInfo model;
    friend bool operator==(const Call&, const Call&) = default;
  };

  // The reports of a full load as the real service makes them, for a model on disk or not
  // (a download fetches a checkpoint and prepares the set from it before the load).
  static std::vector<Report> fullLoad(dictello::AsrModelInfo model, bool onDisk) {
    using Step = Report::Step;
    std::string name = model.displayName();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<Report> reports{Report::text(onDisk ? "LOADING MODEL" : "DOWNLOADING " + name)};
    if (!onDisk) {
      for (double f : {0.0, 0.1, 0.25, 0.4}) reports.push_back(Report::progress(f));
      for (double f : {0.45, 0.5}) reports.push_back(Report::progress(f, Step::preparing));
    }
    for (double f : {0.5, 0.75, 1.0}) reports.push_back(Report::progress(f, Step::loading));
    for (const char* s : {"INITIALIZING ENGINE", "OPTIMIZING FOR THIS COMPUTER", "READY"}) {
      reports.push_back(Report::text(s));
    }
    return reports;
  }

  // defaults: not owned; must outlive this. Read at each load, written at each switch.
  explicit ScriptedTranscriptionService(platform::UserDefaults& defaults) : defaults_(defaults) {}

  // Queues the script of the next call that finds none queued before it. A call that
  // finds no script succeeds at once with no reports (a model already loaded).
  void push(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls that have returned or thrown.
  int endedCalls() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  void loadModel(StatusCallback onStatus, ProgressCallback onProgress) override {
    run(Kind::load, dictello::AsrModelInfo::activeModel(defaults_), onStatus, onProgress);
  }

  void switchModel(dictello::AsrModelInfo model, StatusCallback onStatus,
                   ProgressCallback onProgress) override {
    dictello::AsrModelInfo::setActiveModel(defaults_, model);
    run(Kind::switchModel, model, onStatus, onProgress);
  }

  std::string transcribe(const std::vector<std::uint8_t>&, double) override {
    std::lock_guard lock(mutex_);
    return transcription;
  }

  // The model of the last call that succeeded (none after a switch starts), unless a test
  // set it; the model of the latest call still running.
  std::optional<dictello::AsrModelInfo> currentModel() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  std::optional<dictello::AsrModelInfo> loadingModel() const override {
    std::lock_guard lock(mutex_);
    if (running_.empty()) return std::nullopt;
    return running_.back();
  }
  void setCurrentModel(std::optional<dictello::AsrModelInfo> model) {
    std::lock_guard lock(mutex_);
    current_ = model;
  }

  // What transcribe returns.
  std::string transcription = "hello world";

 private:
  void run(Kind kind, dictello::AsrModelInfo model, const StatusCallback& onStatus,
           const ProgressCallback& onProgress) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{kind, model});
      running_.push_back(model);
      if (kind == Kind::switchModel) current_.reset();
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    struct EndCount {
      ScriptedTranscriptionService& service;
      dictello::AsrModelInfo model;
      bool succeeded = false;
      ~EndCount() {
        std::lock_guard lock(service.mutex_);
        ++service.ended_;
        auto& running = service.running_;
        for (auto it = running.begin(); it != running.end(); ++it) {
          if (*it == model) {
            running.erase(it);
            break;
          }
        }
        if (succeeded) service.current_ = model;
      }
    } endCount{*this, model};

    if (script.beforeReports) script.beforeReports->pass();
    for (const Report& report : script.reports) {
      if (report.pause) {
        report.pause->pass();
        continue;
      }
      std::thread reporter([&] {
        if (report.status) {
          if (onStatus) onStatus(*report.status);
        } else if (onProgress) {
          onProgress(report.reported);
        }
      });
      reporter.join();
    }
    if (script.beforeEnd) script.beforeEnd->pass();
    if (script.failure) throw platform::Error("ScriptedTranscription", 1, *script.failure);
    endCount.succeeded = true;
  }

  platform::UserDefaults& defaults_;
  mutable std::mutex mutex_;
  std::deque<Script> scripts_;                     // guarded by mutex_
  std::vector<Call> calls_;                        // guarded by mutex_
  int ended_ = 0;                                  // guarded by mutex_
  std::vector<dictello::AsrModelInfo> running_;    // guarded by mutex_
  std::optional<dictello::AsrModelInfo> current_;  // guarded by mutex_
};

}  // namespace testsupport
