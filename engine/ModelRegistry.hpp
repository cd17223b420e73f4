#pragma once
// ModelRegistry: where the model hub is and how to reach it. It resolves the hub's base
// address (an override set in code, then REGISTRY_URL, then MODEL_REGISTRY_URL, then the public
// hub), builds the repository listing and file download addresses from it, and makes the HTTP
// session every hub request goes through, with proxies taken from https_proxy and http_proxy.
// It owns only the override.
// Thread safety: every operation may be called from any thread.

#include "platform/base/Error.hpp"
#include "platform/net/HttpSession.hpp"
#include "platform/net/Url.hpp"

#include <memory>
#include <optional>
#include <string>

namespace korvane::ModelRegistry {

// The address builders' failure.
class Error : public platform::Error {
 public:
  enum class Case { invalidURL };

  // "Invalid URL construction: " + the address (any user name and password left out), and the
  // sentence of namingTheHubAddress().
  static Error invalidURL(std::string url);

  Case errorCase() const { return Case::invalidURL; }
  // The address that did not parse, as it was built.
  const std::string& url() const { return url_; }

 private:
  Error(std::string url, std::string description);
  std::string url_;
};

// The public hub: scheme and host, no trailing slash.
inline constexpr const char* kDefaultBaseURL = "https://huggingface.co";

// The override if one was set, else REGISTRY_URL if present (even empty), else
// MODEL_REGISTRY_URL if present, else kDefaultBaseURL. Read anew each time, used unchanged.
std::string baseURL();
// The environment variable baseURL() comes from now ("REGISTRY_URL" or "MODEL_REGISTRY_URL"),
// or nothing when it is the override or the public hub.
std::optional<std::string> baseURLVariable();
// For a failure caused by the hub address: the description followed by a sentence that names
// the address (without credentials) and the variable it came from, e.g.
// "unsupported URL. The hub address “hub.local:8080” comes from REGISTRY_URL."
std::string namingTheHubAddress(const std::string& description);
// Sets the override for the rest of the run.
void setBaseURL(std::string url);
// Drops the override, so tests that set one leave the next test as they found it.
void resetBaseURLForTesting();

// baseURL() + "/api/models/" + repoId + "/" + path, unencoded. Throws Error::invalidURL.
platform::Url apiModels(const std::string& repoId, const std::string& path);
// baseURL() + "/" + repoId + "/resolve/main/" + filePath (already percent-encoded by the
// caller). Throws Error::invalidURL.
platform::Url resolveModel(const std::string& repoId, const std::string& filePath);

// A new session with the proxies of https_proxy (for https addresses) and http_proxy (for
// http addresses); each must give a host and an explicit port, or it is left out with a
// warning. Without either, requests go direct. Logs under "ModelRegistry"; never fails.
std::unique_ptr<platform::HttpSession> configuredSession();

}  // namespace korvane::ModelRegistry
