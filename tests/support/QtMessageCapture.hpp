#pragma once
// Collects the messages Qt prints (qWarning, qDebug, ...) for the lifetime of a test, instead
// of letting them reach standard error, so a test can assert that a paint printed nothing:
//
//   testsupport::QtMessageCapture messages;
//   ... paint ...
//   EXPECT_THAT(messages.texts(), IsEmpty());
//
// One capture at a time; use it from the GUI thread. Header only.

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

namespace testsupport {

class QtMessageCapture {
 public:
  QtMessageCapture() {
    texts_().clear();
    previous_ = qInstallMessageHandler(&QtMessageCapture::collect);
  }
  ~QtMessageCapture() { qInstallMessageHandler(previous_); }
  QtMessageCapture(const QtMessageCapture&) = delete;
  QtMessageCapture& operator=(const QtMessageCapture&) = delete;

  const std::vector<std::string>& texts() const { return texts_(); }

 private:
  static std::vector<std::string>& texts_() {
    static std::vector<std::string> texts;
    return texts;
  }
  static void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    texts_().push_back(message.toStdString());
  }

  QtMessageHandler previous_ = nullptr;
};

}  // namespace testsupport
