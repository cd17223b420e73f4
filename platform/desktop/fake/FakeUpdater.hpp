#pragma once
// An updater for tests that counts what it was asked to do.
// Thread safety: test thread only.

#include "platform/desktop/Updater.hpp"

#include <cstddef>

namespace platform {

class FakeUpdater final : public Updater {
 public:
  void start() override { ++starts_; }
  void checkForUpdates() override { ++checks_; }
  std::size_t startCount() const { return starts_; }
  std::size_t checkCount() const { return checks_; }

 private:
  std::size_t starts_ = 0;
  std::size_t checks_ = 0;
};

}  // namespace platform
