#include "platform/desktop/qt/QtPasteboard.hpp"

#include "platform/desktop/x11/ProcessLineage.hpp"
#include "platform/desktop/x11/X11ClientProcess.hpp"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace platform {
namespace {

QClipboard* clipboard() {
  return QGuiApplication::clipboard();
}

// MIME-style names only ("type/subtype"); Qt's own image stand-in is not a real type.
bool isTransferable(const QString& format) {
  return format.contains(QLatin1Char('/')) && format != QLatin1String("application/x-qt-image");
}

QByteArray toBytes(std::string_view data) {
  return QByteArray(data.data(), static_cast<qsizetype>(data.size()));
}

QByteArray toBytes(const std::vector<std::uint8_t>& data) {
  return toBytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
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

// Sees each request for the clipboard sent to us on Qt's connection before Qt answers it,
// and each read of our contents as Qt answers it, or as a window of this process reads them
// (which asks the server nothing). A request counts as a fetch once Qt reads data of ours
// for it: one for a type we do not have gets nothing. Who asked is looked up then, while
// the requestor waits for its answer: a helper program ends as soon as it has it.
class QtPasteboard::FetchFilter final : public QAbstractNativeEventFilter {
 public:
  FetchFilter(xcb_connection_t* connection, QObject* context)
      : connection_(connection),
        context_(context),
        clipboard_(internAtom(connection, "CLIPBOARD")),
        clipboardManager_(internAtom(connection, "CLIPBOARD_MANAGER")),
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
    answered_ = false;
    requestor_ = request->requestor;
    return false;
  }

  // Contents of ours were read, and gave data or nothing: a fetch by the requestor Qt is
  // answering (once per request), else by this process.
  void contentsRead(bool gaveData) {
    if (!gaveData) return;
    if (answering_) {
      if (!answered_) report(identify(requestor_, true));
      answered_ = true;
    } else if (!ownRead) {
      report(Requestor{idBase_, {}, {}, false});
    }
  }

  // New contents of ours are on the board: who fetched the ones before is kept for a while.
  void contentsChanged() {
    fetchersByContents_.emplace_front();
    if (fetchersByContents_.size() > 3) fetchersByContents_.pop_back();
  }

  // Ids of one X client share their base, the bits outside the server's id mask.
  bool sameClient(FocusWindow a, FocusWindow b) const {
    return (a & ~FocusWindow{idMask_}) == (b & ~FocusWindow{idMask_});
  }

  // Whether the fetch by `requestor` was one by the application of `window` (a top-level
  // window, as the keyboard focus names it): by the window's own client, by the client of
  // the focused window inside it (an embedded one's), or, when the requestor's process is
  // known and it is no clipboard manager, by a process of one of those clients or one
  // started by it.
  bool sameApplication(FocusWindow requestor, FocusWindow window) {
    if (sameClient(requestor, window)) return true;
    std::optional<Requestor> asked;
    if (!reporting_ || reporting_->window != requestor) {
      asked = identify(static_cast<xcb_window_t>(requestor), false);
    }
    const Requestor& r = asked ? *asked : *reporting_;
    std::vector<FocusWindow> owners{window};
    if (std::find(r.focusPath.begin(), r.focusPath.end(), window) != r.focusPath.end()) {
      if (sameClient(requestor, r.focusPath.front())) return true;
      owners.push_back(r.focusPath.front());
    }
    if (r.clipboardManager || r.lineage.empty()) return false;
    for (FocusWindow owner : owners) {
      const auto pid = processes_.processOf(static_cast<std::uint32_t>(owner));
      const auto process = pid ? ProcessLineage::identify(*pid) : std::nullopt;
      if (process && std::find(r.lineage.begin(), r.lineage.end(), *process) != r.lineage.end()) {
        return true;
      }
    }
    return false;
  }

  std::function<void(FocusWindow)> onFetched;
  // Set while the pasteboard reads the board itself.
  bool ownRead = false;

 private:
  // What is known of a fetch's requestor from the moment it asked.
  struct Requestor {
    FocusWindow window = kNoWindow;
    // Its process and the ones that started it, nearest first; empty when unknown.
    std::vector<ProcessIdentity> lineage;
    // The window with the keyboard focus, then each window it is inside, up to the root.
    std::vector<FocusWindow> focusPath;
    // It owns CLIPBOARD_MANAGER, or has fetched each of our contents before the current.
    bool clipboardManager = false;
  };

  // Who fetches, for telling a client that fetches whatever we put on the board: its
  // process when known, else its client.
  struct Fetcher {
    ProcessIdentity process;
    std::uint32_t clientBase = 0;
    friend bool operator==(const Fetcher&, const Fetcher&) = default;
  };

  // Told once the read is over: the requestor has its copy by then.
  void report(Requestor requestor) {
    QMetaObject::invokeMethod(
        context_,
        [this, requestor = std::move(requestor)] {
          if (!onFetched) return;
          reporting_ = &requestor;
          onFetched(requestor.window);
          reporting_ = nullptr;
        },
        Qt::QueuedConnection);
  }

  // Asks the server, and /proc, about the requestor; `fetching` when this is its fetch of
  // our current contents, which is noted.
  Requestor identify(xcb_window_t window, bool fetching) {
    Requestor r;
    r.window = window;
    if (const auto pid = processes_.processOf(window)) r.lineage = ProcessLineage::of(*pid);
    r.focusPath = focusPath();
    const Fetcher fetcher{r.lineage.empty() ? ProcessIdentity{} : r.lineage.front(),
                          r.lineage.empty() ? window & ~idMask_ : 0};
    r.clipboardManager = ownsClipboardManager(window, r.lineage) || fetchedEachBefore(fetcher);
    if (fetching && !fetchersByContents_.empty()) fetchersByContents_.front().push_back(fetcher);
    return r;
  }

  bool ownsClipboardManager(xcb_window_t window, const std::vector<ProcessIdentity>& lineage) {
    const auto cookie = xcb_get_selection_owner(connection_, clipboardManager_);
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection_, cookie, nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    if (owner == XCB_WINDOW_NONE) return false;
    if (sameClient(owner, window)) return true;
    const auto pid = lineage.empty() ? std::nullopt : processes_.processOf(owner);
    return pid && *pid == lineage.front().pid;
  }

  // Whether it fetched each of the last two contents of ours before the current ones, as a
  // clipboard manager fetches at every change of owner.
  bool fetchedEachBefore(const Fetcher& fetcher) const {
    if (fetchersByContents_.size() < 3) return false;
    for (std::size_t i = 1; i < 3; ++i) {
      const auto& fetchers = fetchersByContents_[i];
      if (std::find(fetchers.begin(), fetchers.end(), fetcher) == fetchers.end()) return false;
    }
    return true;
  }

  // The input focus and the windows it is inside; empty when no window has it.
  std::vector<FocusWindow> focusPath() {
    std::vector<FocusWindow> path;
    const auto focusCookie = xcb_get_input_focus(connection_);
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection_, focusCookie, nullptr);
    xcb_window_t window = focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
    std::free(focus);
    // PointerRoot: typing follows the pointer, and no window holds the focus.
    constexpr xcb_window_t kPointerRoot = 1;
    if (window == kPointerRoot) window = XCB_WINDOW_NONE;
    while (window != XCB_WINDOW_NONE && path.size() < kMaxFocusDepth) {
      path.push_back(window);
      const auto cookie = xcb_query_tree(connection_, window);
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, cookie, nullptr);
      window = tree ? tree->parent : xcb_window_t{XCB_WINDOW_NONE};
      std::free(tree);
    }
    return path;
  }

  static constexpr std::size_t kMaxFocusDepth = 32;

  xcb_connection_t* connection_;
  QObject* context_;
  xcb_atom_t clipboard_;
  xcb_atom_t clipboardManager_;
  xcb_atom_t targets_;
  xcb_atom_t timestamp_;
  std::uint32_t idBase_;
  std::uint32_t idMask_;
  X11ClientProcess processes_;
  // Whether Qt is answering a request now, and whether it has read data of ours for it.
  bool answering_ = false;
  bool answered_ = false;
  xcb_window_t requestor_ = XCB_WINDOW_NONE;
  // The fetch being reported, while onFetched runs.
  const Requestor* reporting_ = nullptr;
  // Who fetched each of our latest contents, the current ones first.
  std::deque<std::vector<Fetcher>> fetchersByContents_;
};

// Contents we put on the clipboard, telling each read of their data.
class QtPasteboard::WatchedContents final : public QMimeData {
 public:
  explicit WatchedContents(std::weak_ptr<FetchFilter> filter) : filter_(std::move(filter)) {}

 protected:
  QVariant retrieveData(const QString& format, QMetaType type) const override {
    QVariant data = QMimeData::retrieveData(format, type);
    if (auto filter = filter_.lock()) filter->contentsRead(!data.toByteArray().isEmpty());
    return data;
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

QMimeData* QtPasteboard::newContents() {
  if (!fetchFilter_) return new QMimeData;
  fetchFilter_->contentsChanged();
  return new WatchedContents(fetchFilter_);
}

void QtPasteboard::setString(std::string_view utf8) {
  QMimeData* mime = newContents();
  mime->setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  // Asked for by name by some toolkits; Qt would answer it with nothing.
  mime->setData(QStringLiteral("text/plain;charset=utf-8"), toBytes(utf8));
  clipboard()->setMimeData(mime, QClipboard::Clipboard);
  ++watch_->changeCount;
}

void QtPasteboard::writeItem(const PasteboardItem& item) {
  OwnRead own(fetchFilter_.get());
  QMimeData* mime = newContents();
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

bool QtPasteboard::sameApplication(FocusWindow requestor, FocusWindow window) const {
  return fetchFilter_ ? fetchFilter_->sameApplication(requestor, window) : requestor == window;
}

bool QtPasteboard::ownsContents() const {
  return clipboard()->ownsClipboard();
}

}  // namespace platform
