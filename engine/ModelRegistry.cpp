/*
 * Resolves the hub base address anew on every call, trying the override, then the environment,
 * then the default. It joins repository ids and paths onto that address, and each built address
 * goes through parsed(), which throws Error::invalidURL when the address does not parse. The
 * override is the only state and is kept behind a mutex. Error descriptions end with
 * namingTheHubAddress's sentence, so a bad address taken from a variable points the user at that
 * variable.
 */
#include "engine/ModelRegistry.hpp"

#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace korvane::ModelRegistry {
namespace {

const AppLogger& logger() {
  // Allocated and never freed, so logging through it still works during static destruction.
  static const auto* instance = new AppLogger("ModelRegistry");
  return *instance;
}

std::mutex& overrideMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::optional<std::string>& customBaseURL() {  // guarded by overrideMutex()
  static auto* value = new std::optional<std::string>;
  return *value;
}

platform::Url parsed(std::string text) {
  auto url = platform::Url::parse(text);
  // The error keeps the text as built, credentials included; only its description strips them.
  if (!url) throw Error::invalidURL(std::move(text));
  return *url;
}

// The proxy a variable names, or nothing (with a warning) when it gives no host and port.
std::optional<platform::HttpProxy> parseProxyURL(const std::string& value,
                                                 const std::string& type) {
  const auto url = platform::Url::parse(value);
  if (!url || url->host().empty() || !url->port()) {
    logger().warning("Invalid " + type + " proxy URL: " + platform::withoutUserInfo(value));
    return std::nullopt;
  }
  logger().info("Configured " + type + " proxy: " + url->host() + ":" +
                std::to_string(*url->port()));
  return platform::HttpProxy{url->host(), *url->port()};
}

}  // namespace

Error::Error(std::string url, std::string description)
    : platform::Error("ModelRegistry.Error", 0, std::move(description)), url_(std::move(url)) {}

Error Error::invalidURL(std::string url) {
  std::string description =
      namingTheHubAddress("Invalid URL construction: " + platform::withoutUserInfo(url));
  return Error(std::move(url), std::move(description));
}

namespace {

// The base address and the variable it came from, if any.
std::pair<std::string, std::optional<std::string>> resolvedBaseURL() {
  {
    std::lock_guard lock(overrideMutex());
    // The lock covers only the override; the environment reads below run without it.
    if (customBaseURL()) return {*customBaseURL(), std::nullopt};
  }
  // REGISTRY_URL is tried first, so it wins when both are set; a variable that is present but
  // empty is still taken.
  for (const char* variable : {"REGISTRY_URL", "MODEL_REGISTRY_URL"}) {
    if (auto value = platform::environmentValue(variable)) return {*value, variable};
  }
  return {kDefaultBaseURL, std::nullopt};
}

}  // namespace

std::string baseURL() {
  return resolvedBaseURL().first;
}

std::optional<std::string> baseURLVariable() {
  return resolvedBaseURL().second;
}

std::string namingTheHubAddress(const std::string& description) {
  const auto [base, variable] = resolvedBaseURL();
  std::string text = description;
  // A description that ends in a full stop, in brackets or not, is a finished sentence.
  const bool finished = text.ends_with('.') || text.ends_with(".)");
  // For example, "see log.)" gets no added full stop, while "unsupported URL" gets one before the
  // address sentence.
  if (!text.empty() && !finished) text += '.';
  const std::string quoted = "\u201c" + platform::withoutUserInfo(base) + "\u201d";
  text += variable ? " The hub address " + quoted + " comes from " + *variable + "."
                   : " The hub address is " + quoted + ".";
  return text;
}

void setBaseURL(std::string url) {
  std::lock_guard lock(overrideMutex());
  customBaseURL() = std::move(url);
}

void resetBaseURLForTesting() {
  std::lock_guard lock(overrideMutex());
  customBaseURL().reset();
}

platform::Url apiModels(const std::string& repoId, const std::string& path) {
  return parsed(baseURL() + "/api/models/" + repoId + "/" + path);
}

platform::Url resolveModel(const std::string& repoId, const std::string& filePath) {
  return parsed(baseURL() + "/" + repoId + "/resolve/main/" + filePath);
}

std::unique_ptr<platform::HttpSession> configuredSession() {
  platform::HttpSessionConfiguration configuration;
  // The variables are read anew for each session and parsed separately, so a bad https_proxy
  // leaves a good http_proxy in use.
  if (auto value = platform::environmentValue("https_proxy")) {
    configuration.httpsProxy = parseProxyURL(*value, "HTTPS");
  }
  if (auto value = platform::environmentValue("http_proxy")) {
    configuration.httpProxy = parseProxyURL(*value, "HTTP");
  }
  return std::make_unique<platform::HttpSession>(configuration);
}

}  // namespace korvane::ModelRegistry
