#pragma once
// The status texts that a load reports to one caller, gathered from whatever thread the
// load reports them on. Thread safety: every operation may be called from any thread.

#include "app/Services/TranscriptionServiceProtocol.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace dictello::testing {

class Statuses {
 public:
  TranscriptionServiceProtocol::StatusCallback callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace dictello::testing
