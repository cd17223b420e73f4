#pragma once
// The failures of the network layer itself (as opposed to an answer with an error status):
// plain platform::Error values of the domain "Network", each code with one fixed English
// description, e.g. "The request timed out.".
// Thread safety: pure functions.

#include "platform/base/Error.hpp"

#include <string>
#include <utility>

namespace platform {

inline constexpr const char* kNetworkErrorDomain = "Network";

enum class NetworkErrorCode : int {
  unknown = 1,
  timedOut,                // no data for longer than the request's timeout
  cannotFindHost,          // the host name (or the proxy's) did not resolve
  cannotConnectToHost,     // nobody accepted the connection
  networkConnectionLost,   // the connection ended before the answer was complete
  unsupportedURL,          // not an absolute http or https address with a host
  secureConnectionFailed,  // TLS handshake or certificate failure
  tooManyRedirects,
  badServerResponse,  // the answer is not HTTP
  responseTooLarge,   // the body passed the request's size limit
  cancelled,          // the caller asked the request to stop
};

const char* networkErrorDescription(NetworkErrorCode code);
Error networkError(NetworkErrorCode code);

// A network error of one request, with the address it was trying to reach when it failed: the
// request's own, or one it was redirected to (credentials included, as given). atProxy is set
// when the failure was the proxy's (its name did not resolve, it refused the connection or the
// tunnel) rather than the address's. The description is the code's, or one given in its place.
class RequestError : public Error {
 public:
  RequestError(NetworkErrorCode code, std::string url, bool atProxy = false);
  RequestError(NetworkErrorCode code, std::string url, bool atProxy, std::string description);

  NetworkErrorCode networkCode() const { return static_cast<NetworkErrorCode>(code()); }
  const std::string& url() const { return url_; }
  bool atProxy() const { return atProxy_; }

 private:
  std::string url_;
  bool atProxy_;
};

}  // namespace platform
