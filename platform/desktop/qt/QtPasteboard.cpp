#include "platform/desktop/qt/QtPasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>

namespace platform {
namespace {

QClipboard* clipboard() {
  return QGuiApplication::clipboard();
}

// MIME-style names only ("type/subtype"); Qt's own image stand-in is not a real type.
bool isTransferable(const QString& format) {
  return format.contains(QLatin1Char('/')) && format != QLatin1String("application/x-qt-image");
}

QByteArray toBytes(const std::vector<std::uint8_t>& data) {
  return QByteArray(reinterpret_cast<const char*>(data.data()),
                    static_cast<qsizetype>(data.size()));
}

}  // namespace

struct QtPasteboard::Watch {
  QObject context;
  std::uint64_t changeCount = 0;
};

QtPasteboard::QtPasteboard() : watch_(std::make_unique<Watch>()) {
  Watch* watch = watch_.get();
  QObject::connect(clipboard(), &QClipboard::changed, &watch->context,
                   [watch](QClipboard::Mode mode) {
                     // Our own writes are counted where they are made.
                     if (mode == QClipboard::Clipboard && !clipboard()->ownsClipboard())
                       ++watch->changeCount;
                   });
}

QtPasteboard::~QtPasteboard() = default;

std::vector<PasteboardItem> QtPasteboard::items() {
  const QMimeData* mime = clipboard()->mimeData(QClipboard::Clipboard);
  if (!mime) return {};
  PasteboardItem item;
  for (const QString& format : mime->formats()) {
    if (!isTransferable(format)) continue;
    const std::string type = format.toStdString();
    item.types.push_back(type);
    const QByteArray bytes = mime->data(format);
    if (!bytes.isEmpty()) item.data[type] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  if (item.types.empty()) return {};
  return {item};
}

void QtPasteboard::clearContents() {
  clipboard()->clear(QClipboard::Clipboard);
  ++watch_->changeCount;
}

void QtPasteboard::setString(std::string_view utf8) {
  auto* mime = new QMimeData;
  mime->setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  clipboard()->setMimeData(mime, QClipboard::Clipboard);
  ++watch_->changeCount;
}

void QtPasteboard::writeItem(const PasteboardItem& item) {
  auto* mime = new QMimeData;
  // The clipboard holds one item: keep what we already put there, add what is new.
  if (clipboard()->ownsClipboard()) {
    if (const QMimeData* current = clipboard()->mimeData(QClipboard::Clipboard)) {
      for (const QString& format : current->formats()) mime->setData(format, current->data(format));
    }
  }
  for (const std::string& type : item.types) {
    const QString format = QString::fromStdString(type);
    if (mime->hasFormat(format)) continue;
    const auto it = item.data.find(type);
    if (it != item.data.end()) mime->setData(format, toBytes(it->second));
  }
  clipboard()->setMimeData(mime, QClipboard::Clipboard);
  ++watch_->changeCount;
}

std::uint64_t QtPasteboard::changeCount() const {
  return watch_->changeCount;
}

bool QtPasteboard::ownsContents() const {
  return clipboard()->ownsClipboard();
}

}  // namespace platform
