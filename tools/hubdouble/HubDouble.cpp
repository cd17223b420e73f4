#include "tools/hubdouble/HubDouble.hpp"

#include "platform/base/Sha256.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace hubdouble {
namespace fs = std::filesystem;
using Listener = RecordedRequest::Listener;

namespace {

// Compares ASCII case-insensitively, as header names need, checking lengths first; "Range" and
// "range" are equal.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs from both ends; text that is all blanks becomes an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Turns each "%XX" into one byte and copies every other character unchanged, '+' included; "a%2Fb"
// becomes "a/b". A '%' without two hex digits after it gives nullopt, which callers answer with
// 404.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both indices i+1 and i+2 must exist; "ab%4" stops here.
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex(text.substr(i + 1, 2));
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(hex, nullptr, 16));
    i += 2;
  }
  return out;
}

// A relative path the double may serve from its folder: no "..", no NUL, not absolute.
bool isServable(const std::string& path) {
  if (path.find('\0') != std::string::npos || (!path.empty() && path[0] == '/')) return false;
  // Iterating a path yields its components, so "a/../b" is caught at "..", while a name such as
  // "a..b" is a single component and passes.
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

// Supplies the reason phrase for the status line; unlisted codes get the generic word "Status",
// but the number sent is still the real one.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Describes how a file body is altered: broken closes after `bytes`, stalled holds after `bytes`
// until released or abandoned, and drip sends `bytes` per chunk with `interval` between chunks.
struct Transfer {
  enum class Kind { broken, stalled, drip };
  Kind kind;
  std::int64_t bytes;  // broken/stalled: bytes sent; drip: bytes per chunk
  std::chrono::milliseconds interval{0};
};

struct Faults {
  std::map<std::string, StatusAnswer> listingStatus;
  std::map<std::string, StatusAnswer> fileStatus;
  std::map<std::string, std::pair<std::string, int>> listingBody;
  std::map<std::string, nlohmann::json> extraEntries;
  std::map<std::string, std::optional<std::int64_t>> listedSize;
  std::map<std::string, std::optional<std::string>> listedOid;
  std::set<std::string> ignoreRanges;
  std::map<std::string, Transfer> transfers;
  std::set<std::string> redirects;
};

// Tries the exact key first and then "*". The pointer points into the map and is only good while
// mutex_ is held, so callers copy the value before unlocking.
template <typename Map>
const typename Map::mapped_type* lookup(const Map& map, const std::string& key) {
  if (auto it = map.find(key); it != map.end()) return &it->second;
  if (auto it = map.find("*"); it != map.end()) return &it->second;
  return nullptr;
}

// The status fault for key, counting down (and ending) one that is given a number of times.
std::optional<StatusAnswer> takeStatus(std::map<std::string, StatusAnswer>& map,
                                       const std::string& key) {
  // Uses the same precedence as lookup: exact key, then "*".
  auto it = map.find(key);
  if (it == map.end()) it = map.find("*");
  if (it == map.end()) return std::nullopt;
  StatusAnswer answer = it->second;
  // A fault without `times` stays until reset. With times=2, two requests get the fault and the
  // entry is erased, so the third request is answered normally. If the match was through "*", the
  // wildcard entry is the one counted down.
  if (it->second.times && --*it->second.times <= 0) map.erase(it);
  return answer;
}

int listenOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("hub double: socket failed");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("hub double: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

// Reads back the port actually bound, which is needed when 0 was asked for.
int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Repeats the send after partial writes and retries on EINTR. MSG_NOSIGNAL makes a peer that has
// gone away give a false return rather than SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The bytes a "Range" field asks for: "bytes=<first>-" or "bytes=<first>-<last>". Other forms
// (a suffix, several ranges) give nothing, and the whole file is sent, as a server may.
struct ByteRange {
  std::int64_t first = 0;
  // When absent, the range runs to the end of the file.
  std::optional<std::int64_t> last;
};

// The whole text must be consumed as a number; empty text, trailing characters or overflow give
// nullopt.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes=100-199" gives first 100 and last 199, and "bytes=100-" gives first 100 with no last.
// "bytes=-5" has an empty first part, and "bytes=0-1,5-6" fails to parse "1,5-6", so both give
// nullopt.
std::optional<ByteRange> parseRange(const std::optional<std::string>& field) {
  if (!field || field->rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string_view spec = std::string_view(*field).substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parseCount(spec.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  if (dash + 1 < spec.size()) {
    range.last = parseCount(spec.substr(dash + 1));
    // A last byte before the first one also rejects the field, so the whole file is sent.
    if (!range.last || *range.last < *first) return std::nullopt;
  }
  return range;
}

// Holds only the request line and header fields; no request body is read.
struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace

// Returns the first header whose name matches case-insensitively, or nullopt if none matches.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

// Owns the sockets, the threads and all mutable state; every field marked as guarded is touched
// only with mutex_ held.
class HubDouble::Server {
 public:
  // The eventfd comes first so the accept loops can be woken later. Listener 0 is the hub port at
  // the given port, and listener 1 always takes a kernel-chosen port that redirects point to. On
  // failure, any descriptor already opened is closed before rethrowing; unopened listeners are
  // still -1 and are skipped. Threads start last, after ports_ is filled, since base() reads
  // ports_.
  Server(fs::path root, int port) : root_(std::move(root)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) throw std::runtime_error("hub double: eventfd failed");
    try {
      listeners_[0] = listenOnLoopback(port);
      listeners_[1] = listenOnLoopback(0);
    } catch (...) {
      for (int fd : listeners_) {
        if (fd >= 0) ::close(fd);
      }
      ::close(wake_);
      throw;
    }
    ports_[0] = boundPort(listeners_[0]);
    ports_[1] = boundPort(listeners_[1]);
    for (int i = 0; i < 2; ++i) acceptors_[i] = std::thread([this, i] { acceptLoop(i); });
  }

  // stopping_ is set and stopped_ notified so drip pauses and stall waits return. The eventfd
  // write wakes both acceptors, because nothing reads the counter back and it stays readable.
  // Acceptors are joined before the listeners close. Shutting down each open socket makes
  // readHead's recv return, so connection threads finish. The map is swapped out under the lock
  // and joined without it, because finishing threads take mutex_ to record themselves.
  ~Server() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    for (auto& thread : acceptors_) thread.join();
    for (int fd : listeners_) ::close(fd);
    ::close(wake_);
    std::map<std::uint64_t, std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& [id, thread] : connections) thread.join();
  }

  // Gives a URL with no trailing slash: index 0 is the hub, 1 is the other port.
  std::string base(int index) const { return "http://127.0.0.1:" + std::to_string(ports_[index]); }
  int port(int index) const { return ports_[index]; }
  const fs::path& root() const { return root_; }

  // Returns a copy of the log taken under the lock.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  std::size_t connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t connectionThreads() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Returns true once stalls_ reaches count, or false on timeout. stalls_ counts every stalled
  // transfer since the server started, and neither reset() nor clearRequests() lowers it.
  bool waitForStalls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return stalled_.wait_for(lock, limit, [&] { return stalls_ >= count; });
  }
  // Advances a generation number. Each stall that recorded an older value resumes, but a stall
  // that starts after this call is not released by it.
  void releaseStalls() {
    std::lock_guard lock(mutex_);
    ++releases_;
  }

  // Applies the edit under the lock, so a connection thread never sees a half-made change.
  template <typename Change>
  void changeFaults(Change change) {
    std::lock_guard lock(mutex_);
    change(faults_);
  }

 private:
  // Blocks in poll on both the listener and the eventfd.
  void acceptLoop(int index) {
    const Listener listener = index == 0 ? Listener::hub : Listener::other;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd waiting[2] = {{listeners_[index], POLLIN, 0}, {wake_, POLLIN, 0}};
      // A poll error, or a wake-up from the eventfd alone, loops back to the stopping_ check,
      // which then returns.
      if (::poll(waiting, 2, -1) <= 0 || (waiting[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listeners_[index], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Answers go out at once, not held back for more bytes of their own.
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // Reaps ended connection threads before adding a new one.
      joinFinishedConnections();
      std::lock_guard lock(mutex_);
      // Checking stopping_ under the same lock as the insert means either the destructor's
      // shutdown pass sees this socket, or no thread is started for it.
      if (stopping_) {
        ::close(fd);
        return;
      }
      openSockets_.insert(fd);
      ++accepted_;
      const std::uint64_t id = nextConnection_++;
      // The thread records its id in finished_ as its last step, for acceptLoop or the destructor
      // to join.
      connections_.emplace(id, std::thread([this, fd, listener, id] {
                             serveConnection(fd, listener);
                             std::lock_guard done(mutex_);
                             finished_.push_back(id);
                           }));
    }
  }

  // Joins the threads of connections that have ended, so a long run keeps only the live ones.
  void joinFinishedConnections() {
    // Any id in finished_ belongs to a thread past its last locked step, so these joins end
    // promptly; they run after the lock is dropped.
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (const std::uint64_t id : finished_) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        ended.push_back(std::move(it->second));
        connections_.erase(it);
      }
      finished_.clear();
    }
    for (auto& thread : ended) thread.join();
  }

  // Waits for the interval; false when the double is stopping.
  bool pause(std::chrono::milliseconds interval) {
    // wait_for with a predicate returns true when stopping_ became true, so this returns false at
    // once if the server is already stopping.
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, interval, [&] { return stopping_; });
  }

  // Keeps the connection alive across requests. `buffer` carries any bytes read past one head into
  // the next request. The fd leaves openSockets_ under the lock before it closes, so the
  // destructor never shuts down a descriptor number that has been reused.
  void serveConnection(int fd, Listener listener) {
    std::string buffer;
    for (;;) {
      Head head;
      if (!readHead(fd, buffer, head)) break;
      if (!answer(fd, listener, head)) break;
    }
    std::lock_guard lock(mutex_);
    openSockets_.erase(fd);
    ::close(fd);
  }

  // Reads until a blank line and consumes only the head. More than 64 KiB buffered without a
  // terminator, or recv returning 0 or an error, ends the connection.
  static bool readHead(int fd, std::string& buffer, Head& head) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > (64u << 10)) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string text = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t lineEnd = text.find("\r\n");
    const std::string requestLine = text.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    // The request line needs two spaces: "GET /x HTTP/1.1" gives method "GET" and target "/x".
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
    head.method = requestLine.substr(0, firstSpace);
    head.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Lines without a colon are skipped, names and values are trimmed, and repeated names are all
    // kept in order.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = text.find("\r\n", start);
      const std::string line =
          text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return true;
  }

  // Answers one request; false when the connection must end.
  bool answer(int fd, Listener listener, const Head& head) {
    // Every parsed request is logged before any fault applies, CONNECT and non-GET requests
    // included.
    RecordedRequest record;
    record.listener = listener;
    record.method = head.method;
    record.target = head.target;
    record.headers = head.headers;
    std::string target = head.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      record.viaProxy = true;
      const auto slash = target.find('/', target.find("://") + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    const std::string originForm = target;
    // The path drops the query and is still percent-encoded here.
    record.path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(mutex_);
      log_.push_back(record);
    }
    // CONNECT is refused with 403, and the connection closes.
    if (head.method == "CONNECT") {
      sendStatus(fd, StatusAnswer{403, std::nullopt, "", "text/plain"}, true);
      return false;
    }
    // Any other non-GET method gets 400, and the connection stays open.
    if (head.method != "GET") return sendStatus(fd, StatusAnswer{400, {}, "", "text/plain"}, false);

    static const std::string kListing = "/api/models/";
    const std::string& path = record.path;
    if (path.rfind(kListing, 0) == 0) {
      // <owner>/<name>/tree/main[/<folder>]
      const auto decoded = percentDecode(path.substr(kListing.size()));
      if (!decoded) return sendNotFound(fd, "Repository not found");
      const auto tree = decoded->find("/tree/main");
      if (tree == std::string::npos) return sendNotFound(fd, "Repository not found");
      const std::string repo = decoded->substr(0, tree);
      // 10 is the length of "/tree/main".
      std::string folder = decoded->substr(tree + 10);
      if (!folder.empty()) {
        // A suffix such as "/tree/mainx" is not a folder.
        if (folder[0] != '/') return sendNotFound(fd, "Repository not found");
        folder.erase(0, 1);
      }
      return sendListing(fd, repo, folder);
    }
    // /<owner>/<name>/resolve/main/<path>
    const auto resolve = path.find("/resolve/main/");
    if (resolve == std::string::npos) return sendNotFound(fd, "Not found");
    const auto decoded = percentDecode(path.substr(resolve + 14));
    const std::string repo = path.substr(1, resolve - 1);
    if (!decoded) return sendNotFound(fd, "Entry not found");
    return sendFile(fd, listener, repo, *decoded, originForm, record.header("Range"));
  }

  // Content-Length always comes from the body. The fault's own headers go first, then `extra`.
  // Returns false when `close` is set or sending fails, which ends serveConnection's loop.
  bool sendStatus(int fd, const StatusAnswer& status, bool close,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status.status) + " " + reason(status.status) +
                       "\r\nContent-Type: " + status.contentType +
                       "\r\nContent-Length: " + std::to_string(status.body.size()) + "\r\n";
    if (status.retryAfter) head += "Retry-After: " + *status.retryAfter + "\r\n";
    for (const auto& [name, value] : status.headers) head += name + ": " + value + "\r\n";
    for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return sendAll(fd, head + status.body) && !close;
  }

  // Sends a JSON {"error": message} body with X-Error-Code: EntryNotFound and keeps the connection
  // open.
  bool sendNotFound(int fd, const std::string& message) {
    const nlohmann::json body = {{"error", message}};
    return sendStatus(fd, StatusAnswer{404, std::nullopt, body.dump(), "application/json"}, false,
                      {{"X-Error-Code", "EntryNotFound"}});
  }

  // Faults are copied under the lock and used without it. Precedence: a status fault, then a
  // replaced body, then the folder on disk plus any extra entries.
  bool sendListing(int fd, const std::string& repo, const std::string& folder) {
    const std::string key = folder.empty() ? repo : repo + "/" + folder;
    std::optional<StatusAnswer> status;
    std::optional<std::pair<std::string, int>> replaced;
    nlohmann::json extra;
    std::map<std::string, std::optional<std::int64_t>> sizes;
    std::map<std::string, std::optional<std::string>> oids;
    {
      std::lock_guard lock(mutex_);
      status = takeStatus(faults_.listingStatus, key);
      if (auto* found = lookup(faults_.listingBody, key)) replaced = *found;
      if (auto it = faults_.extraEntries.find(key); it != faults_.extraEntries.end()) {
        extra = it->second;
      }
      sizes = faults_.listedSize;
      oids = faults_.listedOid;
    }
    if (status) return sendStatus(fd, *status, false);
    if (replaced) {
      return sendStatus(fd, StatusAnswer{replaced->second, {}, replaced->first, "application/json"},
                        false);
    }
    // A key with "..", NUL or a leading slash gets 404 before it is joined to root_.
    if (!isServable(key)) return sendNotFound(fd, "Repository not found");
    const fs::path directory = root_ / key;
    std::error_code error;
    // A missing folder is still listed when extra entries exist. directory_iterator then sets
    // `error` and yields nothing, so the listing holds only the extras.
    if (!fs::is_directory(directory, error) && extra.is_null()) {
      return sendNotFound(fd, "Repository not found");
    }
    std::vector<fs::directory_entry> children;
    for (const auto& child : fs::directory_iterator(directory, error)) children.push_back(child);
    // Sorting by name gives an order that does not depend on directory iteration.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    for (const auto& child : children) {
      const std::string name = child.path().filename().string();
      const std::string entryPath = folder.empty() ? name : folder + "/" + name;
      nlohmann::ordered_json entry;
      if (child.is_directory()) {
        entry["type"] = "directory";
        entry["path"] = entryPath;
        entry["size"] = 0;
      } else {
        entry["type"] = "file";
        entry["path"] = entryPath;
        // A size override keyed "<repo>/<entryPath>" or "*" replaces the real size, and an
        // override of nullopt removes the "size" field.
        const auto* size = lookup(sizes, repo + "/" + entryPath);
        const auto real = static_cast<std::int64_t>(child.file_size());
        const std::optional<std::int64_t> listed = size ? *size : real;
        if (listed) entry["size"] = *listed;
        std::optional<std::string> oid;
        if (const auto* given = lookup(oids, repo + "/" + entryPath)) {
          oid = *given;
        } else if (real >= kLfsThreshold) {
          try {
            oid = digestOf(child);
          } catch (const std::exception&) {
            // Unreadable (gone meanwhile): listed without its digest.
          }
        }
        if (oid) {
          entry["lfs"]["oid"] = *oid;
          if (listed) entry["lfs"]["size"] = *listed;
        }
      }
      listing.push_back(std::move(entry));
    }
    // Extra entries go after the disk entries, converted to ordered_json through dump and parse.
    if (extra.is_array()) {
      for (const auto& entry : extra)
        listing.push_back(nlohmann::ordered_json::parse(entry.dump()));
    }
    return sendStatus(fd, StatusAnswer{200, {}, listing.dump(), "application/json"}, false);
  }

  // The digest of a file, computed once for each size and time of change it has.
  std::string digestOf(const fs::directory_entry& file) {
    std::error_code error;
    // The key holds path, size and modification time, so a changed file gets a new key; errors
    // from either query are ignored here.
    const DigestKey key{file.path().string(), file.file_size(error),
                        fs::last_write_time(file.path(), error)};
    {
      std::lock_guard lock(mutex_);
      if (auto it = digests_.find(key); it != digests_.end()) return it->second;
    }
    // Hashing runs outside the lock so other connections are not held up. Two threads may hash the
    // same file at once; emplace keeps the first value stored and both return it.
    std::string digest = platform::sha256Hex(file.path());
    std::lock_guard lock(mutex_);
    return digests_.emplace(key, std::move(digest)).first->second;
  }

  // Precedence: status fault, redirect, 404, 416, then the body shaped by any transfer fault.
  bool sendFile(int fd, Listener listener, const std::string& repo, const std::string& file,
                const std::string& originForm, const std::optional<std::string>& rangeField) {
    const std::string key = repo + "/" + file;
    std::optional<StatusAnswer> status;
    std::optional<Transfer> transfer;
    bool redirect = false;
    std::optional<ByteRange> range = parseRange(rangeField);
    {
      std::lock_guard lock(mutex_);
      status = takeStatus(faults_.fileStatus, key);
      if (auto* found = lookup(faults_.transfers, key)) transfer = *found;
      // redirects and ignoreRanges are sets matched on the key or "*".
      redirect = faults_.redirects.count(key) > 0 || faults_.redirects.count("*") > 0;
      if (faults_.ignoreRanges.count(key) > 0 || faults_.ignoreRanges.count("*") > 0) {
        range.reset();
      }
    }
    if (status) return sendStatus(fd, *status, false);
    // Redirects only on the hub listener, so the repeated request on the other port is served.
    // Location keeps the original path and query.
    if (redirect && listener == Listener::hub) {
      return sendStatus(fd, StatusAnswer{302, {}, "", "text/plain"}, false,
                        {{"Location", base(1) + originForm}});
    }
    std::error_code error;
    const fs::path path = root_ / key;
    if (!isServable(key) || !fs::is_regular_file(path, error)) {
      return sendNotFound(fd, "Entry not found");
    }
    std::ifstream in(path, std::ios::binary);
    const auto fileSize = static_cast<std::int64_t>(fs::file_size(path, error));
    if (range && range->first >= fileSize) {
      return sendStatus(fd, StatusAnswer{416, {}, "", "text/plain"}, false,
                        {{"Content-Range", "bytes */" + std::to_string(fileSize)}});
    }
    // The answer: the whole file, or the bytes [first, last] of it; every count below is of
    // the answer's bytes.
    const std::int64_t first = range ? range->first : 0;
    // The last byte is clamped: for a 100-byte file, "bytes=90-199" gives first 90, last 99, size
    // 10 and Content-Range "bytes 90-99/100".
    const std::int64_t last =
        range ? std::min(range->last.value_or(fileSize - 1), fileSize - 1) : fileSize - 1;
    const std::int64_t size = last + 1 - first;
    in.seekg(first);
    // Broken and stalled transfers announce Connection: close, since their body is cut short.
    const bool closeAfter = transfer && transfer->kind != Transfer::Kind::drip;
    std::string head = range ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                   std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(fileSize) + "\r\n"
                             : std::string("HTTP/1.1 200 OK\r\n");
    head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
            "\r\n" + (closeAfter ? "Connection: close\r\n" : "") + "\r\n";
    std::int64_t limit = size;
    // Broken and stalled send at most transfer->bytes of the answer while Content-Length still
    // states the full size. A range of 90-99 with a stall after 4 sends bytes 90-93.
    if (transfer && transfer->kind != Transfer::Kind::drip) limit = std::min(size, transfer->bytes);
    // Drip chunks are at least 1 byte; otherwise 64 KiB chunks are used.
    const std::int64_t chunkSize = transfer && transfer->kind == Transfer::Kind::drip
                                       ? std::max<std::int64_t>(transfer->bytes, 1)
                                       : (64 << 10);
    // The head travels with the first part of the body: one write for a small file.
    std::string chunk = std::move(head);
    // With no body bytes to send, the head goes alone here; otherwise it rides with the first
    // chunk in the loop.
    if (limit == 0 && !sendAll(fd, chunk)) return false;
    for (std::int64_t sent = 0; sent < limit;) {
      const std::size_t start = chunk.size();
      const auto part = static_cast<std::size_t>(std::min(chunkSize, limit - sent));
      chunk.resize(start + part);
      in.read(chunk.data() + start, static_cast<std::streamsize>(part));
      // A short read, such as from a file that shrank, ends the connection partway through the
      // body.
      if (!in || !sendAll(fd, chunk)) return false;
      chunk.clear();
      sent += static_cast<std::int64_t>(part);
      // Drip waits between chunks but not after the last one, and stopping aborts the transfer.
      if (transfer && transfer->kind == Transfer::Kind::drip && sent < limit &&
          !pause(transfer->interval)) {
        return false;
      }
    }
    // Full and dripped answers keep the connection; a broken transfer reaches the final return and
    // closes after `limit` bytes.
    if (!transfer || transfer->kind == Transfer::Kind::drip) return true;
    // The release generation is read in the same locked step that counts the stall, so a
    // releaseStalls() made after waitForStalls() returns is seen.
    if (transfer->kind == Transfer::Kind::stalled) {
      std::uint64_t releases;
      {
        std::lock_guard lock(mutex_);
        ++stalls_;
        releases = releases_;
      }
      stalled_.notify_all();
      if (waitForClientToLeave(fd, releases)) {
        // Released: the rest of the file, after which the connection closes as announced.
        for (std::int64_t sent = limit; sent < size;) {
          const auto part = static_cast<std::size_t>(std::min<std::int64_t>(64 << 10, size - sent));
          chunk.resize(part);
          in.read(chunk.data(), static_cast<std::streamsize>(part));
          if (!in || !sendAll(fd, chunk)) return false;
          sent += static_cast<std::int64_t>(part);
        }
      }
    }
    // Broken, released and abandoned stalls all close the connection.
    return false;
  }

  // Holds until the client goes away or the double stops (false), or until releaseStalls()
  // is called after `releases` were counted (true).
  bool waitForClientToLeave(int fd, std::uint64_t releases) {
    while (pause(std::chrono::milliseconds(20))) {
      {
        std::lock_guard lock(mutex_);
        if (releases_ != releases) return true;
      }
      pollfd waiting{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&waiting, 1, 0) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
      }
    }
    return false;
  }

  const fs::path root_;
  int wake_ = -1;  // readable once the double stops
  // Index 0 is the hub listener, 1 the other.
  int listeners_[2] = {-1, -1};
  int ports_[2] = {0, 0};
  std::thread acceptors_[2];

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  // Notified each time stalls_ grows; mutable so the const waitForStalls can wait on it.
  mutable std::condition_variable stalled_;
  bool stopping_ = false;                             // guarded by mutex_
  std::size_t stalls_ = 0;                            // guarded by mutex_
  std::uint64_t releases_ = 0;                        // guarded by mutex_
  std::set<int> openSockets_;                         // guarded by mutex_
  std::map<std::uint64_t, std::thread> connections_;  // guarded by mutex_
  std::vector<std::uint64_t> finished_;  // ended connections not yet joined; guarded by mutex_
  std::uint64_t nextConnection_ = 0;     // guarded by mutex_
  std::size_t accepted_ = 0;             // guarded by mutex_
  std::vector<RecordedRequest> log_;     // guarded by mutex_
  Faults faults_;                        // guarded by mutex_
  using DigestKey = std::tuple<std::string, std::uintmax_t, fs::file_time_type>;
  std::map<DigestKey, std::string> digests_;  // guarded by mutex_
};

// Binds port 0 to learn a free port and closes it at once, so the port is only known to be free as
// of that close.
int unusedLoopbackPort() {
  const int fd = listenOnLoopback(0);
  const int port = boundPort(fd);
  ::close(fd);
  return port;
}

// The server's threads start here, so the ports are serving as soon as the constructor returns.
HubDouble::HubDouble(fs::path root, int port)
    : server_(std::make_unique<Server>(std::move(root), port)) {}
HubDouble::~HubDouble() = default;

std::string HubDouble::baseURL() const {
  return server_->base(0);
}
std::string HubDouble::otherBaseURL() const {
  return server_->base(1);
}
int HubDouble::port() const {
  return server_->port(0);
}
int HubDouble::otherPort() const {
  return server_->port(1);
}
const fs::path& HubDouble::root() const {
  return server_->root();
}
std::vector<RecordedRequest> HubDouble::requests() const {
  return server_->requests();
}
std::size_t HubDouble::connectionsAccepted() const {
  return server_->connectionsAccepted();
}
std::size_t HubDouble::connectionThreads() const {
  return server_->connectionThreads();
}
void HubDouble::clearRequests() {
  server_->clearRequests();
}

// The key must match what sendListing builds: "<repo>" or "<repo>/<folder>", or "*".
void HubDouble::failListing(const std::string& folder, StatusAnswer answer) {
  server_->changeFaults([&](Faults& f) { f.listingStatus[folder] = std::move(answer); });
}
// The key is "<repo>/<path>", with the path in decoded form, or "*".
void HubDouble::failFile(const std::string& file, StatusAnswer answer) {
  server_->changeFaults([&](Faults& f) { f.fileStatus[file] = std::move(answer); });
}
// The body is sent verbatim with `status`, unless a listing status fault also matches, which wins.
void HubDouble::replaceListing(const std::string& folder, std::string body, int status) {
  server_->changeFaults([&](Faults& f) { f.listingBody[folder] = {std::move(body), status}; });
}
// Appends to any entries given earlier for the same folder; only the exact key matches, never "*".
void HubDouble::addListingEntries(const std::string& folder, nlohmann::json entries) {
  server_->changeFaults([&](Faults& f) {
    auto& list = f.extraEntries[folder];
    if (!list.is_array()) list = nlohmann::json::array();
    for (auto& entry : entries) list.push_back(std::move(entry));
  });
}
// A nullopt size removes the "size" field from that file's entry.
void HubDouble::setListedSize(const std::string& file, std::optional<std::int64_t> size) {
  server_->changeFaults([&](Faults& f) { f.listedSize[file] = size; });
}
void HubDouble::setListedOid(const std::string& file, std::optional<std::string> oid) {
  server_->changeFaults([&](Faults& f) { f.listedOid[file] = std::move(oid); });
}
void HubDouble::ignoreRanges(const std::string& file) {
  server_->changeFaults([&](Faults& f) { f.ignoreRanges.insert(file); });
}
// transfers holds one fault per key, so this replaces any stall or drip set for the same file.
void HubDouble::breakFileAfter(const std::string& file, std::int64_t bytes) {
  server_->changeFaults([&](Faults& f) { f.transfers[file] = {Transfer::Kind::broken, bytes}; });
}
void HubDouble::stallFileAfter(const std::string& file, std::int64_t bytes) {
  server_->changeFaults([&](Faults& f) { f.transfers[file] = {Transfer::Kind::stalled, bytes}; });
}
bool HubDouble::waitForStalls(std::size_t count, std::chrono::milliseconds limit) const {
  return server_->waitForStalls(count, limit);
}
void HubDouble::releaseStalls() {
  server_->releaseStalls();
}
// Each chunk of chunkBytes (at least 1) is followed by `interval` before the next, and the
// connection stays open afterwards.
void HubDouble::dripFile(const std::string& file, std::int64_t chunkBytes,
                         std::chrono::milliseconds interval) {
  server_->changeFaults([&](Faults& f) {
    f.transfers[file] = {Transfer::Kind::drip, chunkBytes, interval};
  });
}
// Only requests arriving on the hub port are redirected.
void HubDouble::redirectFileToOther(const std::string& file) {
  server_->changeFaults([&](Faults& f) { f.redirects.insert(file); });
}
// Clears the faults only; the request log, the stall and release counters and the digest cache are
// kept.
void HubDouble::reset() {
  server_->changeFaults([](Faults& f) { f = Faults(); });
}

}  // namespace hubdouble
