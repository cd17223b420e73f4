#pragma once
// Asks the user to confirm a destructive step without blocking: the answer comes later,
// on the main thread, while the event loop (and any model load reporting into a view)
// runs on. The real one is a window-modal message box opened with open(); tests answer
// through a scripted confirmer.
// Thread safety: main thread only.

#include <QString>

#include <functional>

class QWidget;

namespace dictello {

class Confirmer {
 public:
  struct Request {
    QString title;
    QString message;
    QString confirmText;  // the destructive choice
    QString cancelText;
  };

  virtual ~Confirmer() = default;
  // Shows the request over parent; done(true) when the destructive choice is taken,
  // done(false) on cancel. done is never called inside confirm, and not at all when
  // parent is destroyed first.
  virtual void confirm(QWidget* parent, const Request& request, std::function<void(bool)> done) = 0;
};

class MessageBoxConfirmer final : public Confirmer {
 public:
  void confirm(QWidget* parent, const Request& request, std::function<void(bool)> done) override;
};

}  // namespace dictello
