#pragma once
// HttpSession: the engine's HTTP client over libcurl. It makes GET requests with a
// configuration of its own (proxies, redirect limit), follows redirects between http and
// https addresses (dropping "Authorization" whenever the origin changes), limits each
// request by the time without data rather than its whole length, and either keeps the body
// in memory (data) or streams it into a temporary file in a folder the caller names
// (download) or onto the end of a file that holds its start (resumeDownload), reporting the
// bytes written as they arrive. A request ends early, with the
// error `cancelled`, once a stop is requested on its stop token.
// Failures of the transport are Errors of the "Network" domain (NetworkError.hpp); an answer
// with an error status is not a failure. The session owns its configuration and a cache of
// open connections (with their name lookups and TLS sessions) that every request it makes
// shares, so the files and listings of one download travel over one connection where the
// server keeps it open.
// Thread safety: a session may be used by several threads at once; each request runs on
// the calling thread, which also receives its progress callbacks.

#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpSessionConfiguration.hpp"
#include "platform/net/NetworkError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace platform {

class HttpSession {
 public:
  // (bytes written so far, bytes expected in total or -1 when the answer does not say).
  // Called on the requesting thread; an exception it throws ends the request and is rethrown.
  using ProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

  explicit HttpSession(HttpSessionConfiguration configuration = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const HttpSessionConfiguration& configuration() const { return configuration_; }

  // The final answer with its body. Throws a Network error.
  DataResponse data(const HttpRequest& request) const;

  // The final answer with its body in a new temporary file in folder (which must exist).
  // Progress counts what is in the file: it is reported at least every 64 KiB and when the
  // announced length is reached.
  // Throws a Network error, a file error, or what onProgress threw; the temporary file is
  // removed on every failure.
  DownloadResponse download(const HttpRequest& request, const std::filesystem::path& folder,
                            ProgressCallback onProgress = {}) const;

  // The final answer with its body continued in partialFile, which holds the bytes received
  // so far (made empty when missing; its folder must exist). When the file has N > 0 bytes
  // the request asks for "Range: bytes=N-" (in place of any Range of its own): a 206 whose
  // Content-Range starts at N is appended; another 2xx (the server ignored the range)
  // replaces the file's bytes; a 416 with Content-Range "bytes */N" means the file is
  // already complete. Progress counts the whole file (N and what has arrived) against the
  // whole length, as download does, and is reported once at the start of a 206 or 416.
  // Throws a Network error, a file error, or what onProgress threw. The file keeps every
  // byte written to it before the failure or stop, so a later call goes on from there;
  // only an answer that gives another range (a Content-Range start other than N, or a 416
  // with another length) empties it, and fails with badServerResponse, naming both.
  ResumeResponse resumeDownload(const HttpRequest& request,
                                const std::filesystem::path& partialFile,
                                ProgressCallback onProgress = {}) const;

  // Prepares libcurl for the process, once; every session does this when it is made.
  static void initializeTransport();

 private:
  struct ConnectionCache;

  HttpSessionConfiguration configuration_;
  std::unique_ptr<ConnectionCache> connections_;
};

}  // namespace platform
