#pragma once
// HttpRequest: one GET as the session makes it, and the answers it gives back.
// Thread safety: plain values.

#include "platform/net/HttpHeaders.hpp"
#include "platform/net/TemporaryFile.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace platform {

struct HttpRequest {
  std::string url;
  // Sent as given; "Authorization" only to the origin of url, never after a redirect elsewhere.
  HttpHeaders headers;
  // The longest time without any data, in seconds; a slow but steady transfer never times out.
  double timeoutSeconds = 60.0;
  // A successful (2xx) body longer than this fails with responseTooLarge. Data requests
  // default to 64 MiB; downloads are unbounded unless set. The body of any other answer is
  // never a failure: at most errorBodyLimit bytes of it are kept and the transfer ends there.
  std::optional<std::int64_t> maxBodyBytes;
  // A stop requested here ends the request within about a second, also while the server
  // sends nothing, with the error `cancelled`.
  std::stop_token stopToken;

  static constexpr std::int64_t errorBodyLimit = 64 << 10;
};

// The final answer, after redirects.
struct HttpResponse {
  int statusCode = 0;
  HttpHeaders headers;
  std::string url;  // the address that gave this answer
};

struct DataResponse {
  HttpResponse response;
  std::string body;
};

struct DownloadResponse {
  HttpResponse response;
  TemporaryFile file;  // removed when dropped, unless moved into place
  std::int64_t bytesWritten = 0;
};

}  // namespace platform
