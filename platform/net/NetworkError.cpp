#include "platform/net/NetworkError.hpp"

namespace platform {

const char* networkErrorDescription(NetworkErrorCode code) {
  switch (code) {
    case NetworkErrorCode::timedOut:
      return "The request timed out.";
    case NetworkErrorCode::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case NetworkErrorCode::cannotConnectToHost:
      return "Could not connect to the server.";
    case NetworkErrorCode::networkConnectionLost:
      return "The network connection was lost.";
    case NetworkErrorCode::unsupportedURL:
      return "unsupported URL";
    case NetworkErrorCode::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case NetworkErrorCode::tooManyRedirects:
      return "too many HTTP redirects";
    case NetworkErrorCode::badServerResponse:
      return "cannot parse response";
    case NetworkErrorCode::responseTooLarge:
      return "The response is larger than allowed.";
    case NetworkErrorCode::cancelled:
      return "cancelled";
    case NetworkErrorCode::unknown:
      break;
  }
  return "The network request failed.";
}

Error networkError(NetworkErrorCode code) {
  return Error(kNetworkErrorDomain, static_cast<int>(code), networkErrorDescription(code));
}

RequestError::RequestError(NetworkErrorCode code, std::string url, bool atProxy)
    : RequestError(code, std::move(url), atProxy, networkErrorDescription(code)) {}

RequestError::RequestError(NetworkErrorCode code, std::string url, bool atProxy,
                           std::string description)
    : Error(kNetworkErrorDomain, static_cast<int>(code), std::move(description)),
      url_(std::move(url)),
      atProxy_(atProxy) {}

}  // namespace platform
