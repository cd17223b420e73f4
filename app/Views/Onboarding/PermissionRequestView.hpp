#pragma once
// A card that asks for one permission: a status dot, a title, a description and a line of
// detail, and at the bottom either "GRANTED" or a button that has the permission
// requested and then checks every 1.5 s, up to 21 times, whether it has been granted.
// The card does not know which permission it handles: its creator gives the texts, an
// action that tells the current status (it must answer at once) and one that requests it.
//
// Each press starts a check loop of its own; the loops belong to the card and stop with
// it, so nothing checks on behalf of a card that is gone.
// The clock and the main queue are not owned and must outlive the card.
// Thread safety: main thread only.

#include "app/Services/PermissionService.hpp"
#include "app/Views/Kit/AnimatedValue.hpp"
#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/Cancellable.hpp"

#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

namespace dictello {

namespace Kit {
class PlainButton;
class Spinner;
}  // namespace Kit

class PermissionRequestView : public QWidget {
 public:
  static constexpr double kCheckIntervalSeconds = 1.5;
  // A loop ends once its count of checks is greater than this.
  static constexpr int kMaximumTicks = 20;

  PermissionRequestView(std::string title, std::string description, std::string detail,
                        std::function<PermissionStatus()> checkPermission,
                        std::function<void()> requestPermission, platform::Clock& clock,
                        platform::MainQueue& mainQueue, QWidget* parent = nullptr);
  ~PermissionRequestView() override;

  PermissionStatus status() const { return status_; }
  bool isChecking() const { return isChecking_; }
  // Check loops still running.
  std::size_t runningLoops() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Loop;
  void press();
  void startPolling();
  void setStatus(PermissionStatus status);
  void refresh();

  std::function<PermissionStatus()> checkPermission_;
  std::function<void()> requestPermission_;
  platform::MainQueue& mainQueue_;
  PermissionStatus status_ = PermissionStatus::notDetermined;
  bool isChecking_ = false;
  std::vector<std::shared_ptr<Loop>> loops_;

  QWidget* dot_;
  QLabel* granted_;
  Kit::PlainButton* button_;
  Kit::Spinner* spinner_;
  // The dot's brightness and the bottom's change spring with the status.
  Kit::AnimatedValue grantedLook_;
  Kit::FrameTicker ticker_;
};

}  // namespace dictello
