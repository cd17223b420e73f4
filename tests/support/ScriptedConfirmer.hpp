#pragma once
// A confirmer that keeps each request and answers it when the test says. Header only:
// include it only from tests that link the application.

#include "app/Views/Settings/Confirmer.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace testsupport {

class ScriptedConfirmer final : public dictello::Confirmer {
 public:
  void confirm(QWidget*, const Request& request, std::function<void(bool)> done) override {
    requests.push_back(request);
    pending = std::move(done);
  }
  // Gives the last request its answer; nothing when none waits.
  void answer(bool confirmed) {
    auto done = std::move(pending);
    if (done) done(confirmed);
  }
  std::vector<Request> requests;
  std::function<void(bool)> pending;
};

}  // namespace testsupport
