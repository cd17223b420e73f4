#include "platform/desktop/qt/QtPasteboard.hpp"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  const auto cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

// Sees each request for the clipboard sent to us on Qt's connection, before Qt answers it,
// and each read of our text by a window of this process, which asks the server nothing.
class QtPasteboard::FetchFilter final : public QAbstractNativeEventFilter {
 public:
  FetchFilter(xcb_connection_t* connection, QObject* context)
      : context_(context),
        clipboard_(internAtom(connection, "CLIPBOARD")),
        targets_(internAtom(connection, "TARGETS")),
        timestamp_(internAtom(connection, "TIMESTAMP")),
        idBase_(xcb_get_setup(connection)->resource_id_base),
        idMask_(xcb_get_setup(connection)->resource_id_mask) {}

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    // Qt handles each event right after the filter saw it, before the next one.
    answering_ = false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    // Asking which types there are, or since when we own it, fetches nothing.
    if (request->selection != clipboard_ || request->target == targets_ ||
        request->target == timestamp_) {
      return false;
    }
    answering_ = true;
    report(request->requestor);
    return false;
  }

  // Our text was read: by this process unless Qt is answering a request with it.
  void textRead() {
    if (!answering_ && !ownRead) report(idBase_);
  }

  // Ids of one X client share their base, the bits outside the server's id mask.
  bool sameClient(FocusWindow a, FocusWindow b) const {
    return (a & ~FocusWindow{idMask_}) == (b & ~FocusWindow{idMask_});
  }

  std::function<void(FocusWindow)> onFetched;
  // Set while the pasteboard reads the board itself.
  bool ownRead = false;

 private:
  // Told once the read is over: the requestor has its copy by then.
  void report(FocusWindow requestor) {
    QMetaObject::invokeMethod(
        context_,
        [this, requestor] {
          if (onFetched) onFetched(requestor);
        },
        Qt::QueuedConnection);
  }

  QObject* context_;
  xcb_atom_t clipboard_;
  xcb_atom_t targets_;
  xcb_atom_t timestamp_;
  std::uint32_t idBase_;
  std::uint32_t idMask_;
  bool answering_ = false;
};

// The text we put on the clipboard, telling each read of its data.
class QtPasteboard::WatchedText final : public QMimeData {
 public:
  explicit WatchedText(std::weak_ptr<FetchFilter> filter) : filter_(std::move(filter)) {}

 protected:
  QVariant retrieveData(const QString& format, QMetaType type) const override {
    if (auto filter = filter_.lock()) filter->textRead();
    return QMimeData::retrieveData(format, type);
  }

 private:
  std::weak_ptr<FetchFilter> filter_;
};

// Marks the pasteboard's own reads of the board for as long as it lives.
class QtPasteboard::OwnRead {
 public:
  explicit OwnRead(FetchFilter* filter) : filter_(filter) {
    if (filter_) filter_->ownRead = true;
  }
  ~OwnRead() {
    if (filter_) filter_->ownRead = false;
  }
  OwnRead(const OwnRead&) = delete;
  OwnRead& operator=(const OwnRead&) = delete;

 private:
  FetchFilter* filter_;
};

struct QtPasteboard::Watch {
  QObject context;
  std::uint64_t changeCount = 0;
};

QtPasteboard::QtPasteboard() : watch_(std::make_unique<Watch>()) {
  Watch* watch = watch_.get();
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 && x11->connection()) {
    fetchFilter_ = std::make_shared<FetchFilter>(x11->connection(), &watch->context);
    QCoreApplication::instance()->installNativeEventFilter(fetchFilter_.get());
  }
  QObject::connect(clipboard(), &QClipboard::changed, &watch->context,
                   [watch](QClipboard::Mode mode) {
                     // Our own writes are counted where they are made.
                     if (mode == QClipboard::Clipboard && !clipboard()->ownsClipboard())
                       ++watch->changeCount;
                   });
}

QtPasteboard::~QtPasteboard() {
  if (fetchFilter_ && QCoreApplication::instance()) {
    QCoreApplication::instance()->removeNativeEventFilter(fetchFilter_.get());
  }
}

std::vector<PasteboardItem> QtPasteboard::items() {
  OwnRead own(fetchFilter_.get());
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
  QMimeData* mime = fetchFilter_ ? new WatchedText(fetchFilter_) : new QMimeData;
  mime->setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  clipboard()->setMimeData(mime, QClipboard::Clipboard);
  ++watch_->changeCount;
}

void QtPasteboard::writeItem(const PasteboardItem& item) {
  OwnRead own(fetchFilter_.get());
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

bool QtPasteboard::reportsFetches() const {
  return fetchFilter_ != nullptr;
}

void QtPasteboard::setOnFetched(std::function<void(FocusWindow)> onFetched) {
  if (fetchFilter_) fetchFilter_->onFetched = std::move(onFetched);
}

bool QtPasteboard::sameApplication(FocusWindow a, FocusWindow b) const {
  return fetchFilter_ ? fetchFilter_->sameClient(a, b) : a == b;
}

bool QtPasteboard::ownsContents() const {
  return clipboard()->ownsClipboard();
}

}  // namespace platform
