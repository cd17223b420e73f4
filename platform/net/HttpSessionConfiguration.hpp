#pragma once
// HttpSessionConfiguration: what a session applies to every request it makes. Proxies are
// used only as configured here: an https address goes through httpsProxy, an http address
// through httpProxy, and an address whose scheme has none goes direct. Nothing is taken from
// the process environment (no http_proxy, HTTPS_PROXY, ALL_PROXY or NO_PROXY).
// Thread safety: a plain value.

#include <optional>
#include <string>

namespace platform {

// A plain HTTP proxy (https traffic is tunnelled through it with CONNECT).
struct HttpProxy {
  std::string host;
  int port = 0;

  friend bool operator==(const HttpProxy&, const HttpProxy&) = default;
};

struct HttpSessionConfiguration {
  std::optional<HttpProxy> httpsProxy;
  std::optional<HttpProxy> httpProxy;
  // Redirects followed per request before it fails with tooManyRedirects.
  int maximumRedirects = 10;

  friend bool operator==(const HttpSessionConfiguration&,
                         const HttpSessionConfiguration&) = default;
};

}  // namespace platform
