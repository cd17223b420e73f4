#pragma once
// The failures of the network layer itself (as opposed to an answer with an error status):
// plain platform::Error values of the domain "Network", each code with one fixed English
// description, e.g. "The request timed out.".
// Thread safety: pure functions.

#include "platform/base/Error.hpp"

#include <string>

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

}  // namespace platform
