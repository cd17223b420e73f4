#pragma once
// HttpRequest: one GET as the session makes it, and the answers it gives back.
// Thread safety: plain values.

#include "platform/net/HttpHeaders.hpp"
#include "platform/net/TemporaryFile.hpp"

#include <cstdint>
#include <filesystem>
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
  // A resumed download counts the whole file: the bytes it had and those that arrive.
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

// The answer to a download that continued a file of its caller's (HttpSession::resumeDownload).
struct ResumeResponse {
  // The final answer: 206 (the rest was appended), another 2xx (the server sent the whole
  // body, which replaced the file's bytes), 416 (see complete) or an error status, after
  // which the file is as it was and the error's body is not kept.
  HttpResponse response;
  std::filesystem::path file;
  // The file holds the whole body: a 2xx answer arrived in full, or a 416 gave the body's
  // length as the file's.
  bool complete = false;
  std::int64_t fileBytes = 0;       // bytes in the file now
  std::int64_t expectedBytes = -1;  // the whole body's length as announced; -1 when unknown
  std::int64_t bytesWritten = 0;    // bytes this call added
};

}  // namespace platform
