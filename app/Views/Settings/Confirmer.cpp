/*
 * Implements the confirmer with a window-modal warning box that does not block. done is moved into
 * the click handler and called with whether the clicked button is the destructive one.
 */
#include "app/Views/Settings/Confirmer.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace dictello {

void MessageBoxConfirmer::confirm(QWidget* parent, const Request& request,
                                  std::function<void(bool)> done) {
  // Owned by parent, so it goes with the view that asked; deleted once answered.
  auto* box = new QMessageBox(QMessageBox::Warning, request.title, request.message,
                              QMessageBox::NoButton, parent);
  box->setObjectName("confirmation");
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* confirm = box->addButton(request.confirmText, QMessageBox::DestructiveRole);
  box->addButton(request.cancelText, QMessageBox::RejectRole);
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [confirm, done = std::move(done)](QAbstractButton* button) {
                     // Any other button, including cancel, gives false. A null done is skipped.
                     if (done) done(button == confirm);
                   });
  box->open();
}

}  // namespace dictello
