/*
 * Runs the trust poll on the main queue and turns the first trusted tick into a relaunch, telling
 * subscribers at each turn. startPolling arms the repeating tick. tick cancels the poll, marks the
 * restart, writes the resume step and notifies before it asks the relauncher. relaunchFailed
 * clears the resume step and the restart flag, so startPolling can arm a new poll. Listeners sit
 * in a shared block, so a subscription token can outlive the model.
 */
#include "app/Views/Onboarding/AccessibilityStepModel.hpp"

#include "app/ViewSupport/Relauncher.hpp"
#include "platform/desktop/AccessibilityAccess.hpp"
#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/OnceCancellable.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <algorithm>
#include <vector>

namespace dictello {

// Entries keep subscription order, and ids only grow, so a cancelled id is never handed to a later
// subscriber.
struct AccessibilityStepModel::Listeners {
  struct Entry {
    std::uint64_t id;
    std::function<void(Event)> listener;
  };
  std::vector<Entry> entries;
  std::uint64_t nextId = 0;
};

AccessibilityStepModel::AccessibilityStepModel(platform::AccessibilityAccess& accessibility,
                                               platform::MainQueue& mainQueue,
                                               platform::UserDefaults& defaults,
                                               Relauncher& relauncher)
    : accessibility_(accessibility),
      mainQueue_(mainQueue),
      defaults_(defaults),
      relauncher_(relauncher),
      listeners_(std::make_shared<Listeners>()) {}

AccessibilityStepModel::~AccessibilityStepModel() {
  // The poll's callback captures this, so it must stop before the model goes.
  if (poll_) poll_->cancel();
}

bool AccessibilityStepModel::isProcessTrusted() {
  return accessibility_.isProcessTrusted();
}

std::optional<platform::UntrustedReason> AccessibilityStepModel::untrustedReason() {
  return accessibility_.untrustedReason();
}

void AccessibilityStepModel::startPolling() {
  // Refuses a second poll, and any poll while a relaunch is under way.
  if (poll_ || restarting_) return;
  poll_ = mainQueue_.every(kPollIntervalSeconds, [this] { tick(); });
}

void AccessibilityStepModel::tick() {
  if (!accessibility_.isProcessTrusted()) return;
  // Stopped first, so no later tick can start a second relaunch.
  poll_->cancel();
  poll_.reset();
  restarting_ = true;
  // Written before the relaunch, so the new instance finds the warm-up step waiting.
  defaults_.setInteger(resumeStepKey, warmupStepIndex);
  notify(Event::restarting);
  // The relauncher belongs to the application, as this model does: both outlive the call.
  relauncher_.relaunch(kSpawnDelaySeconds, [this] { relaunchFailed(); });
}

void AccessibilityStepModel::relaunchFailed() {
  restarting_ = false;
  defaults_.remove(resumeStepKey);
  notify(Event::relaunchFailed);
}

platform::CancelToken AccessibilityStepModel::subscribe(std::function<void(Event)> listener) {
  const std::uint64_t id = listeners_->nextId++;
  listeners_->entries.push_back({id, std::move(listener)});
  std::weak_ptr<Listeners> weak = listeners_;
  // The token holds only a weak reference: cancelled after the model is gone, it finds nothing and
  // does nothing.
  return platform::OnceCancellable::make([weak, id] {
    if (auto listeners = weak.lock()) {
      std::erase_if(listeners->entries, [id](const Listeners::Entry& e) { return e.id == id; });
    }
  });
}

void AccessibilityStepModel::notify(Event event) {
  // Each entry is checked against the live list before it is called, so one cancelled by an
  // earlier listener in the same round is skipped. One added during the round first hears the next
  // event.
  const auto snapshot = listeners_->entries;  // a listener may cancel itself
  for (const auto& entry : snapshot) {
    const bool stillThere =
        std::any_of(listeners_->entries.begin(), listeners_->entries.end(),
                    [&](const Listeners::Entry& e) { return e.id == entry.id; });
    if (stillThere) entry.listener(event);
  }
}

}  // namespace dictello
