#pragma once
// A speech engine for the application's tests: loads and recognitions that the test
// scripts (results, failures, progress reports, hooks that block on a Gate until the
// test opens it), and a record of every call. Thread safety: every operation may be
// called from any thread.

#include "app/Services/SpeechEngine.hpp"
#include "engine/ASR/AsrTypes.hpp"
#include "platform/base/Error.hpp"
#include "tests/support/Gate.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dictello::testing {

using testsupport::Gate;
using testsupport::waitUntil;

class ScriptedSpeechEngine final : public SpeechEngine {
 public:
  struct Models final : ModelSet {
    explicit Models(korvane::AsrModelVersion v) : version(v) {}
    korvane::AsrModelVersion version;
  };

  class Recognizer final : public SpeechEngine::Recognizer {
   public:
    explicit Recognizer(ScriptedSpeechEngine& engine) : engine_(engine) {}
    void initialize(std::shared_ptr<ModelSet> models) override {
      auto version = static_cast<Models&>(*models).version;
      std::function<void()> hook;
      {
        std::lock_guard lock(engine_.mutex_);
        version_ = version;
        holdsModels_ = true;
        hook = engine_.onInitialize;
      }
      if (hook) hook();
    }
    Recognition transcribe(const std::vector<float>& samples, std::stop_token stopToken) override {
      std::function<void(const std::vector<float>&)> hook;
      Recognition result;
      {
        std::lock_guard lock(engine_.mutex_);
        calls_.push_back(samples);
        engine_.lastStopToken_ = stopToken;
        hook = engine_.onTranscribe;
        result.text = engine_.text;
        result.confidence = engine_.confidence;
      }
      if (hook) hook(samples);
      // As the engine's recognizer: once cleaned up, it holds no models.
      std::lock_guard lock(engine_.mutex_);
      if (!holdsModels_) throw korvane::ASRError::notInitialized();
      return result;
    }
    void cleanup() override {
      std::function<void()> hook;
      {
        std::lock_guard lock(engine_.mutex_);
        ++cleanups_;
        hook = engine_.onCleanup;
      }
      if (hook) hook();
      std::lock_guard lock(engine_.mutex_);
      holdsModels_ = false;
    }

    std::optional<korvane::AsrModelVersion> version() const {
      std::lock_guard lock(engine_.mutex_);
      return version_;
    }
    std::vector<std::vector<float>> calls() const {
      std::lock_guard lock(engine_.mutex_);
      return calls_;
    }
    int cleanups() const {
      std::lock_guard lock(engine_.mutex_);
      return cleanups_;
    }

   private:
    ScriptedSpeechEngine& engine_;
    std::optional<korvane::AsrModelVersion> version_;  // the version it was initialised with
    bool holdsModels_ = false;
    std::vector<std::vector<float>> calls_;
    int cleanups_ = 0;
  };

  std::shared_ptr<ModelSet> downloadAndLoad(korvane::AsrModelVersion version,
                                            ProgressHandler progress,
                                            std::stop_token stopToken) override {
    std::function<void(korvane::AsrModelVersion)> hook;
    std::vector<ModelLoadProgress> reports;
    {
      std::lock_guard lock(mutex_);
      downloads_.push_back(version);
      lastStopToken_ = stopToken;
      hook = onDownload;
      reports = progressReports;
    }
    for (const ModelLoadProgress& report : reports) {
      if (progress) progress(report);
    }
    if (hook) hook(version);
    return std::make_shared<Models>(version);
  }

  std::shared_ptr<SpeechEngine::Recognizer> makeRecognizer() override {
    auto recognizer = std::make_shared<Recognizer>(*this);
    std::lock_guard lock(mutex_);
    recognizers_.push_back(recognizer);
    return recognizer;
  }

  std::vector<korvane::AsrModelVersion> downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
  }
  std::vector<std::shared_ptr<Recognizer>> recognizers() const {
    std::lock_guard lock(mutex_);
    return recognizers_;
  }
  // The stop token of the latest load or recognition; a hook may wait on it.
  std::stop_token lastStopToken() const {
    std::lock_guard lock(mutex_);
    return lastStopToken_;
  }

  // The script; set before the calls it concerns (hooks may block or throw).
  std::string text = "hello world";
  float confidence = 0.85f;
  std::vector<ModelLoadProgress> progressReports;
  std::function<void(korvane::AsrModelVersion)> onDownload;
  std::function<void()> onInitialize;
  std::function<void(const std::vector<float>&)> onTranscribe;
  std::function<void()> onCleanup;

 private:
  mutable std::mutex mutex_;
  std::vector<korvane::AsrModelVersion> downloads_;
  std::vector<std::shared_ptr<Recognizer>> recognizers_;
  std::stop_token lastStopToken_;
};

}  // namespace dictello::testing
