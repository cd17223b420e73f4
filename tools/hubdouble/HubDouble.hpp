#pragma once
// HubDouble: a stand-in for the model hub on loopback, for tests and local runs. It serves a
// folder of repositories (root/<owner>/<name>/...) over HTTP/1.1 on 127.0.0.1 at ephemeral
// ports, with the hub's two routes:
//   GET /api/models/<owner>/<name>/tree/main[/<folder>]   a JSON array of the folder's children,
//       each {"type": "file"|"directory", "path": <from the repository root>, "size": <bytes>};
//       a file of kLfsThreshold bytes or more also has "lfs": {"oid": <SHA-256, lower-case
//       hex>, "size": <bytes>}, as the hub lists the files it keeps in large-file storage (the
//       digest is computed once per path, size and time of change)
//   GET /<owner>/<name>/resolve/main/<percent-encoded path>   the file's bytes; with
//       "Range: bytes=<first>-" or "bytes=<first>-<last>" a 206 with those bytes and
//       "Content-Range: bytes <first>-<last>/<size>", or a 416 with "Content-Range:
//       bytes */<size>" when first is at or past the end (other forms of Range are ignored)
// A second listener (another origin) serves the same routes, as a CDN host would. Requests in
// absolute form (the way clients talk to a forward proxy) are answered as if sent directly,
// so the double also acts as an HTTP proxy; CONNECT is refused with 403.
// Faults are switched on per listing folder or file and stay on until reset(). Every request
// either listener saw is logged with its headers.
// It owns its listening sockets and one thread per connection, all ended by the destructor.
// Thread safety: every member may be called from any thread while it serves.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hubdouble {

struct RecordedRequest {
  enum class Listener { hub, other };

  Listener listener = Listener::hub;
  std::string method;
  std::string target;  // as sent: absolute form when it came as a proxy request
  std::string path;    // the path of the target, still percent-encoded, without the query
  bool viaProxy = false;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// An answer that replaces the normal one.
struct StatusAnswer {
  int status = 500;
  std::optional<std::string> retryAfter;  // sent as "Retry-After" when set
  std::string body = R"({"error":"injected failure"})";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further fields, e.g. "Location"
  // Given for this many requests, after which the fault is off; empty: until reset().
  std::optional<int> times;
};

// A loopback port nobody listens on (just freed), for addresses that must not be reached
// directly: a request there fails at once, without any name lookup.
int unusedLoopbackPort();

class HubDouble {
 public:
  // The size from which a file is listed with its "lfs" digest: 1 MiB.
  static constexpr std::int64_t kLfsThreshold = 1 << 20;

  // Starts serving root. port 0 takes an ephemeral port for the hub listener.
  explicit HubDouble(std::filesystem::path root, int port = 0);
  ~HubDouble();
  HubDouble(const HubDouble&) = delete;
  HubDouble& operator=(const HubDouble&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  std::string otherBaseURL() const;
  int port() const;
  int otherPort() const;
  const std::filesystem::path& root() const;

  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Connections accepted since the start, on both listeners.
  std::size_t connectionsAccepted() const;
  // Connection threads not yet joined: the live connections, and ended ones until the next accept.
  std::size_t connectionThreads() const;

  // Faults. A key is a path under root: "<owner>/<name>" names a repository's top listing,
  // "<owner>/<name>/<folder>" a folder's listing, "<owner>/<name>/<file>" a file; "*" matches
  // every file (or every listing) that has no fault of its own.

  // The listing or the file is answered with this status instead.
  void failListing(const std::string& folder, StatusAnswer answer);
  void failFile(const std::string& file, StatusAnswer answer);
  // The listing is answered with this body (not JSON, an object, ...) and status.
  void replaceListing(const std::string& folder, std::string body, int status = 200);
  // These objects are added at the end of the folder's listing (unsafe paths, cycles, ...).
  void addListingEntries(const std::string& folder, nlohmann::json entries);
  // The file is listed with this size, or without "size" when nothing is given ("lfs" then
  // gives the same).
  void setListedSize(const std::string& file, std::optional<std::int64_t> size);
  // The file is listed with "lfs" and this digest whatever its size, or without "lfs" when
  // nothing is given.
  void setListedOid(const std::string& file, std::optional<std::string> oid);
  // The file's Range is ignored: the answer is a 200 with the whole file.
  void ignoreRanges(const std::string& file);
  // The file's answer (whole or a range) announces its full length but the connection
  // closes after this many bytes of it.
  void breakFileAfter(const std::string& file, std::int64_t bytes);
  // The file's answer (whole or a range) sends this many bytes of it and then nothing more,
  // until the client goes away.
  void stallFileAfter(const std::string& file, std::int64_t bytes);
  // Waits until `count` stalled answers have sent their bytes (and are holding), or until the
  // limit passes; true in the first case.
  bool waitForStalls(std::size_t count, std::chrono::milliseconds limit) const;
  // The stalled answers holding now send the rest of their files (and close, as announced);
  // the fault stays on for later requests.
  void releaseStalls();
  // The file is sent chunkBytes at a time, one chunk per interval.
  void dripFile(const std::string& file, std::int64_t chunkBytes,
                std::chrono::milliseconds interval);
  // The hub listener answers the file with 302 to the same address on the other listener.
  void redirectFileToOther(const std::string& file);

  // Switches every fault off (the request log stays).
  void reset();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace hubdouble
