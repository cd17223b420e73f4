#pragma once
// Collects the progress reports of a download or a load, from whichever thread makes them,
// for a test to compare in order.
//
//   testsupport::ProgressLog progress;
//   DownloadUtils::downloadRepo(repo, store, std::nullopt, progress.handler());
//   EXPECT_EQ(progress.reports().front().phase, DownloadPhase::listing());
//
// Header only; include it from tests that link the engine.

#include "engine/DownloadUtils.hpp"

#include <mutex>
#include <vector>

namespace testsupport {

class ProgressLog {
 public:
  // Must not outlive this log.
  korvane::DownloadUtils::ProgressHandler handler() {
    return [this](const korvane::DownloadUtils::DownloadProgress& progress) {
      std::lock_guard lock(mutex_);
      reports_.push_back(progress);
    };
  }

  std::vector<korvane::DownloadUtils::DownloadProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<korvane::DownloadUtils::DownloadProgress> reports_;
};

}  // namespace testsupport
