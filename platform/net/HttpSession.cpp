#include "platform/net/HttpSession.hpp"

#include "platform/net/Url.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::int64_t kDefaultDataLimit = 64LL << 20;
constexpr std::int64_t kProgressStep = 64LL << 10;
// The most libcurl reads at once: large enough that a big file costs few reads and polls,
// small enough to keep the session's memory flat.
constexpr long kReceiveBuffer = 512L << 10;
// The most a download holds before writing it to its file and reporting it (libcurl hands a
// body over in pieces of 16 KiB as it comes, larger ones up to kReceiveBuffer where it has
// gathered), so that a slow transfer still reports every 64 KiB.
constexpr std::size_t kWriteBlock = static_cast<std::size_t>(kProgressStep);

using Clock = std::chrono::steady_clock;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Where a body goes: memory or a file descriptor.
struct Sink {
  std::string* memory = nullptr;
  int fd = -1;
  // A file that holds this many bytes of the body already (resumeDownload), -1 for a new one.
  std::int64_t resumeFrom = -1;
};

// What a Content-Range field says: "bytes <first>-<last>/<length>" or "bytes */<length>",
// where the length may be "*" (unknown).
struct ContentRange {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> length;
};

std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

ContentRange parseContentRange(const std::optional<std::string>& field) {
  ContentRange range;
  if (!field || field->rfind("bytes ", 0) != 0) return range;
  const std::string_view text = std::string_view(*field).substr(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return range;
  range.length = parseCount(text.substr(slash + 1));
  const std::string_view span = text.substr(0, slash);
  const auto dash = span.find('-');
  if (dash != std::string_view::npos) range.first = parseCount(span.substr(0, dash));
  return range;
}

std::string describeCount(const std::optional<std::int64_t>& count) {
  return count ? std::to_string(*count) : std::string("no clear number");
}

// The state of one hop of a request, shared with libcurl's callbacks. The callbacks never
// throw: they record why they stopped the transfer and the caller turns that into an error.
struct Hop {
  // errorBodyCut is no failure: enough of an error answer's body has arrived.
  enum class Stop {
    none,
    idle,
    tooLarge,
    writeFailed,
    callbackThrew,
    cancelled,
    errorBodyCut,
    otherRange,  // a resumed file was answered with another range; rangeError says which
  };

  Sink sink;
  std::optional<std::int64_t> limit;
  double idleSeconds = 60.0;
  const HttpSession::ProgressCallback* progress = nullptr;
  std::stop_token stopToken;
  CURL* curl = nullptr;

  int status = 0;
  HttpHeaders headers;
  bool bodyDecided = false;
  bool discardBody = false;  // the body of a redirect we are going to follow
  std::int64_t written = 0;  // bytes taken into the sink, pending ones included
  std::int64_t reported = 0;
  // A resumed file: the bytes before this body's, the whole length as the answer gives it
  // (-1 unknown), and whether a 416 found the file complete.
  std::int64_t offset = 0;
  std::int64_t wholeLength = -1;
  bool foundComplete = false;
  std::string rangeError;
  std::string pending;  // what a file sink has taken and not yet written
  Clock::time_point lastData = Clock::now();
  Stop stop = Stop::none;
  int writeErrno = 0;
  std::exception_ptr callbackError;

  void touch() { lastData = Clock::now(); }

  std::int64_t expectedLength() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
    return length;
  }

  bool writeOut(const char* data, std::size_t size) {
    if (sink.memory) {
      sink.memory->append(data, size);
      return true;
    }
    pending.append(data, size);
    return pending.size() < kWriteBlock || flush();
  }

  // Writes what is pending to the file.
  bool flush() {
    const char* data = pending.data();
    std::size_t size = pending.size();
    while (size > 0) {
      const ssize_t n = ::write(sink.fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErrno = errno;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    pending.clear();
    return true;
  }

  bool success() const { return status >= 200 && status <= 299; }

  // Once the head of an answer is in (at its first piece of body, or at its end when it has
  // none): what becomes of its body; false when that stops the transfer.
  bool decideBody() {
    bodyDecided = true;
    discardBody = isRedirectStatus(status) && headers.value("Location").has_value();
    if (discardBody || sink.resumeFrom < 0) return true;
    return prepareResumedFile();
  }

  // Places the file's end where this answer's body goes on, or finds the file complete.
  bool prepareResumedFile() {
    const std::int64_t have = sink.resumeFrom;
    const ContentRange range = parseContentRange(headers.value("Content-Range"));
    if (status == 416 && range.length) {
      if (*range.length != have) {
        return startOver("The server has " + std::to_string(*range.length) +
                         " bytes where the partial file holds " + std::to_string(have) + ".");
      }
      foundComplete = true;
      wholeLength = have;
      return reportNow(have, have);
    }
    if (!success()) return true;
    if (status == 206) {
      if (range.first != have) {
        return startOver("The server sent the range from byte " + describeCount(range.first) +
                         " where byte " + std::to_string(have) + " was asked for.");
      }
      offset = have;
    } else if (have > 0 && ::ftruncate(sink.fd, 0) != 0) {
      return failWrite();
    }
    if (::lseek(sink.fd, offset, SEEK_SET) < 0) return failWrite();
    const std::int64_t length = expectedLength();
    wholeLength = length >= 0 ? offset + length : (status == 206 ? range.length.value_or(-1) : -1);
    return offset == 0 || reportNow(offset, wholeLength);
  }

  // The answer gives another range than the one asked for: the file is emptied, so the
  // next attempt asks for the whole body.
  bool startOver(std::string why) {
    if (::ftruncate(sink.fd, 0) != 0) return failWrite();
    rangeError = std::move(why);
    stop = Stop::otherRange;
    return false;
  }

  bool failWrite() {
    writeErrno = errno;
    stop = Stop::writeFailed;
    return false;
  }

  // After a failure or stop: what has arrived of a resumed file's body goes into it, so the
  // next attempt goes on from there.
  void keepWhatArrived() {
    if (sink.resumeFrom >= 0 && stop != Stop::writeFailed && !pending.empty()) flush();
  }

  std::size_t onBody(const char* data, std::size_t size) {
    touch();
    if (!bodyDecided && !decideBody()) return 0;
    if (discardBody) return size;
    const bool success = this->success();
    // A resumed file takes no error page: the file holds only the body's bytes.
    if (!success && sink.resumeFrom >= 0) {
      stop = Stop::errorBodyCut;
      return 0;
    }
    // The size limit is the caller's expectation of a successful body; an error page of
    // any length is only the answer's decoration, and only its start is worth keeping.
    if (!success && written + static_cast<std::int64_t>(size) > HttpRequest::errorBodyLimit) {
      const auto room = static_cast<std::size_t>(HttpRequest::errorBodyLimit - written);
      if (!writeOut(data, room)) {
        stop = Stop::writeFailed;
        return 0;
      }
      written += static_cast<std::int64_t>(room);
      stop = Stop::errorBodyCut;
      return 0;
    }
    if (success && limit && offset + written + static_cast<std::int64_t>(size) > *limit) {
      stop = Stop::tooLarge;
      return 0;
    }
    if (!writeOut(data, size)) {
      stop = Stop::writeFailed;
      return 0;
    }
    written += static_cast<std::int64_t>(size);
    const std::int64_t expected = sink.memory && !progress ? -1 : expectedLength();
    if (expected >= 0 && written == expected && !pending.empty() && !flush()) {
      stop = Stop::writeFailed;
      return 0;
    }
    if (!report(expected)) return 0;
    return size;
  }

  // Once the transfer has ended well: the rest of the body into the file, and its report.
  bool finish() {
    if (!bodyDecided && !decideBody()) return false;
    if (pending.empty()) return true;
    if (!flush()) {
      stop = Stop::writeFailed;
      return false;
    }
    return report(expectedLength());
  }

  // Reports what is on disk, every kProgressStep and at the announced length; false when
  // the callback threw.
  bool report(std::int64_t expected) {
    if (!progress || !*progress) return true;
    const std::int64_t stored = written - static_cast<std::int64_t>(pending.size());
    if (stored - reported < kProgressStep && !(expected >= 0 && stored == expected)) return true;
    reported = stored;
    return reportNow(offset + stored, expected >= 0 ? offset + expected : -1);
  }

  bool reportNow(std::int64_t stored, std::int64_t expected) {
    if (!progress || !*progress) return true;
    try {
      (*progress)(stored, expected);
    } catch (...) {
      callbackError = std::current_exception();
      stop = Stop::callbackThrew;
      return false;
    }
    return true;
  }

  void onHeaderLine(std::string line) {
    touch();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an interim answer or the next one; start over.
      const auto space = line.find(' ');
      status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
      headers = HttpHeaders();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) return;
    headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
};

extern "C" std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Hop*>(user)->onBody(data, size * count);
}

extern "C" std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  try {
    hop->onHeaderLine(std::string(data, size * count));
  } catch (...) {
    return 0;  // out of memory: curl ends the transfer
  }
  return size * count;
}

extern "C" int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  // libcurl calls this at least about once a second, also while no data arrives.
  if (hop->stopToken.stop_requested()) {
    hop->stop = Hop::Stop::cancelled;
    return 1;
  }
  const std::chrono::duration<double> quiet = Clock::now() - hop->lastData;
  if (quiet.count() > hop->idleSeconds) {
    hop->stop = Hop::Stop::idle;
    return 1;
  }
  return 0;
}

NetworkErrorCode codeFor(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkErrorCode::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetworkErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return NetworkErrorCode::cannotConnectToHost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return NetworkErrorCode::unsupportedURL;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NetworkErrorCode::secureConnectionFailed;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetworkErrorCode::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return NetworkErrorCode::badServerResponse;
    default:
      return NetworkErrorCode::unknown;
  }
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string proxyAddress(const HttpProxy& proxy) {
  const bool literal = proxy.host.find(':') != std::string::npos;
  return "http://" + (literal ? "[" + proxy.host + "]" : proxy.host) + ":" +
         std::to_string(proxy.port);
}

// libcurl's shared data, locked per kind of data (connections, names, TLS sessions).
struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

extern "C" void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}

extern "C" void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

// Easy handles kept between requests: a handle keeps its buffers, and a reset one is as good
// as new. Connections themselves live in the share, so any handle can reuse any of them.
struct HandleCache {
  Share share;
  std::mutex mutex;
  std::vector<CURL*> idle;  // guarded by mutex

  HandleCache() {
    share.handle = curl_share_init();
    if (!share.handle) return;  // requests then open connections of their own
    curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share);
    curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~HandleCache() {
    for (CURL* curl : idle) curl_easy_cleanup(curl);
    if (share.handle) curl_share_cleanup(share.handle);
  }
  HandleCache(const HandleCache&) = delete;
  HandleCache& operator=(const HandleCache&) = delete;
};

// One handle for the length of one hop, given back reset.
class HandleLease {
 public:
  explicit HandleLease(HandleCache& cache) : cache_(cache) {
    {
      std::lock_guard lock(cache_.mutex);
      if (!cache_.idle.empty()) {
        curl_ = cache_.idle.back();
        cache_.idle.pop_back();
      }
    }
    if (!curl_) curl_ = curl_easy_init();
    if (!curl_) throw networkError(NetworkErrorCode::unknown);
  }
  ~HandleLease() {
    curl_easy_reset(curl_);
    std::lock_guard lock(cache_.mutex);
    cache_.idle.push_back(curl_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return curl_; }

 private:
  HandleCache& cache_;
  CURL* curl_ = nullptr;
};

struct Outcome {
  HttpResponse response;
  std::int64_t bytesWritten = 0;
  std::int64_t wholeLength = -1;  // of a resumed file
  bool foundComplete = false;     // a resumed file, by a 416
};

// Runs one request, following redirects; the body of the final answer goes to sink.
Outcome perform(const HttpSessionConfiguration& configuration, HandleCache& cache,
                const HttpRequest& request, Sink sink, std::optional<std::int64_t> limit,
                const HttpSession::ProgressCallback* progress,
                const std::filesystem::path* filePath) {
  const auto first = Url::parse(request.url);
  if (!first || !first->isHttp()) {
    throw RequestError(NetworkErrorCode::unsupportedURL, request.url);
  }
  const std::string origin = first->origin();

  std::string address = request.url;
  for (int redirects = 0;; ++redirects) {
    if (request.stopToken.stop_requested()) throw networkError(NetworkErrorCode::cancelled);
    const auto url = Url::parse(address);
    if (!url || !url->isHttp()) throw RequestError(NetworkErrorCode::unsupportedURL, address);

    HandleLease curl(cache);
    std::unique_ptr<curl_slist, ListDeleter> headerList;
    for (const auto& [name, value] : request.headers.fields()) {
      if (HttpHeaders::sameName(name, "Authorization") && url->origin() != origin) continue;
      // "Name;" is curl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
      if (!grown) throw networkError(NetworkErrorCode::unknown);
      headerList.release();
      headerList.reset(grown);
    }

    Hop hop;
    hop.sink = sink;
    hop.limit = limit;
    hop.idleSeconds = request.timeoutSeconds;
    hop.progress = progress;
    hop.stopToken = request.stopToken;
    hop.curl = curl.get();

    std::string proxy;
    const bool https = url->origin().rfind("https:", 0) == 0;
    if (https && configuration.httpsProxy) proxy = proxyAddress(*configuration.httpsProxy);
    if (!https && configuration.httpProxy) proxy = proxyAddress(*configuration.httpProxy);

    CURL* c = curl.get();
    if (cache.share.handle) curl_easy_setopt(c, CURLOPT_SHARE, cache.share.handle);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy and an empty exclusion list keep libcurl off the proxy variables.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A range counts the bytes as sent, so a resumed body must come as the file's own bytes.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, sink.resumeFrom >= 0 ? nullptr : "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    const auto connectMs = static_cast<long>(request.timeoutSeconds * 1000.0);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs > 0 ? connectMs : 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);

    hop.touch();
    CURLcode result = curl_easy_perform(c);
    const bool ended = result == CURLE_OK || hop.stop == Hop::Stop::errorBodyCut;
    if (ended && !hop.finish()) result = CURLE_WRITE_ERROR;
    if (!ended) hop.keepWhatArrived();
    switch (hop.stop) {
      case Hop::Stop::callbackThrew:
        std::rethrow_exception(hop.callbackError);
      case Hop::Stop::idle:
        throw RequestError(NetworkErrorCode::timedOut, address);
      case Hop::Stop::tooLarge:
        throw networkError(NetworkErrorCode::responseTooLarge);
      case Hop::Stop::writeFailed:
        throw fileError("Could not write the file", filePath ? *filePath : std::filesystem::path(),
                        std::error_code(hop.writeErrno, std::generic_category()));
      case Hop::Stop::cancelled:
        throw networkError(NetworkErrorCode::cancelled);
      case Hop::Stop::otherRange:
        throw RequestError(NetworkErrorCode::badServerResponse, address, false, hop.rangeError);
      case Hop::Stop::none:
      case Hop::Stop::errorBodyCut:
        break;
    }
    if (result != CURLE_OK && hop.stop != Hop::Stop::errorBodyCut) {
      // A proxy that refuses the tunnel is a server we could not connect to.
      long connectCode = 0;
      curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      if (connectCode >= 300) {
        throw RequestError(NetworkErrorCode::cannotConnectToHost, address, true);
      }
      // Through a proxy, the connection made is the proxy's.
      const bool atProxy = result == CURLE_COULDNT_RESOLVE_PROXY ||
                           (!proxy.empty() && result == CURLE_COULDNT_CONNECT);
      throw RequestError(codeFor(result), address, atProxy);
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    if (isRedirectStatus(static_cast<int>(status)) &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (redirects >= configuration.maximumRedirects) {
        throw networkError(NetworkErrorCode::tooManyRedirects);
      }
      address = next;
      continue;
    }
    return Outcome{HttpResponse{static_cast<int>(status), std::move(hop.headers), address},
                   hop.written, hop.wholeLength, hop.foundComplete};
  }
}

}  // namespace

void HttpSession::initializeTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpSession::ConnectionCache : HandleCache {};

HttpSession::HttpSession(HttpSessionConfiguration configuration)
    : configuration_(std::move(configuration)) {
  initializeTransport();
  connections_ = std::make_unique<ConnectionCache>();
}

HttpSession::~HttpSession() = default;

DataResponse HttpSession::data(const HttpRequest& request) const {
  DataResponse answer;
  Sink sink;
  sink.memory = &answer.body;
  answer.response = perform(configuration_, *connections_, request, sink,
                            request.maxBodyBytes.value_or(kDefaultDataLimit), nullptr, nullptr)
                        .response;
  return answer;
}

DownloadResponse HttpSession::download(const HttpRequest& request,
                                       const std::filesystem::path& folder,
                                       ProgressCallback onProgress) const {
  DownloadResponse answer;
  answer.file = TemporaryFile::create(folder);
  Sink sink;
  sink.fd = answer.file.descriptor();
  const std::filesystem::path path = answer.file.path();
  Outcome outcome = perform(configuration_, *connections_, request, sink, request.maxBodyBytes,
                            onProgress ? &onProgress : nullptr, &path);
  answer.file.close();
  answer.response = std::move(outcome.response);
  answer.bytesWritten = outcome.bytesWritten;
  return answer;
}

ResumeResponse HttpSession::resumeDownload(const HttpRequest& request,
                                           const std::filesystem::path& partialFile,
                                           ProgressCallback onProgress) const {
  const auto failed = [&](const char* operation) {
    return fileError(operation, partialFile, std::error_code(errno, std::generic_category()));
  };
  const int fd = ::open(partialFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw failed("Could not open the file");
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw failed("Could not read the file");

  HttpRequest ranged = request;
  ranged.headers.remove("Range");
  if (status.st_size > 0)
    ranged.headers.add("Range", "bytes=" + std::to_string(status.st_size) + "-");
  Sink sink;
  sink.fd = fd;
  sink.resumeFrom = status.st_size;
  Outcome outcome = perform(configuration_, *connections_, ranged, sink, request.maxBodyBytes,
                            onProgress ? &onProgress : nullptr, &partialFile);

  ResumeResponse answer;
  if (::fstat(fd, &status) != 0) throw failed("Could not read the file");
  if (::close(std::exchange(closer.fd, -1)) != 0) throw failed("Could not write the file");
  const int code = outcome.response.statusCode;
  answer.response = std::move(outcome.response);
  answer.file = partialFile;
  answer.complete = outcome.foundComplete || (code >= 200 && code <= 299);
  answer.fileBytes = status.st_size;
  answer.expectedBytes = outcome.wholeLength;
  answer.bytesWritten = outcome.bytesWritten;
  return answer;
}

}  // namespace platform
