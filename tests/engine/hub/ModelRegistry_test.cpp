#include "engine/ModelRegistry.hpp"

#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::ModelRegistry::Error;
using testsupport::LogLine;
namespace registry = korvane::ModelRegistry;

constexpr const char* kRepo = "nvidia/parakeet-tdt-0.6b-v3";

TEST(ModelRegistry, BaseAddressPrecedenceAndTheAddressesBuiltFromIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> override;
    const char* listing;
    const char* file;
    std::optional<std::string> variable;  // where the address came from
  };
  const Case cases[] = {
      {"nothing set",
       {},
       {},
       "https://huggingface.co/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main",
       "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3/resolve/main/"
       "parakeet_vocab.json",
       std::nullopt},
      {"REGISTRY_URL before MODEL_REGISTRY_URL",
       {{"REGISTRY_URL", "http://a.test"}, {"MODEL_REGISTRY_URL", "http://b.test"}},
       {},
       "http://a.test/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main",
       "http://a.test/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet_vocab.json",
       "REGISTRY_URL"},
      {"MODEL_REGISTRY_URL alone",
       {{"MODEL_REGISTRY_URL", "http://b.test"}},
       {},
       "http://b.test/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main",
       "http://b.test/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet_vocab.json",
       "MODEL_REGISTRY_URL"},
      {"the override before both",
       {{"REGISTRY_URL", "http://a.test"}, {"MODEL_REGISTRY_URL", "http://b.test"}},
       "http://c.test",
       "http://c.test/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main",
       "http://c.test/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet_vocab.json",
       std::nullopt},
      {"an empty REGISTRY_URL counts",
       {{"REGISTRY_URL", ""}, {"MODEL_REGISTRY_URL", "http://b.test"}},
       {},
       "/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main",
       "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet_vocab.json",
       "REGISTRY_URL"},
      {"a trailing slash is kept",
       {{"REGISTRY_URL", "http://a.test/"}},
       {},
       "http://a.test//api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main",
       "http://a.test//nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet_vocab.json",
       "REGISTRY_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment env(c.env);
    registry::resetBaseURLForTesting();
    if (c.override) registry::setBaseURL(*c.override);
    EXPECT_EQ(registry::apiModels(kRepo, "tree/main").string(), c.listing);
    EXPECT_EQ(registry::resolveModel(kRepo, "parakeet_vocab.json").string(), c.file);
    EXPECT_EQ(registry::baseURLVariable(), c.variable);
  }
  registry::resetBaseURLForTesting();
  testsupport::ScopedEnvironment env;
  EXPECT_EQ(registry::baseURL(), "https://huggingface.co");
}

TEST(ModelRegistry, AnAddressThatDoesNotParseIsInvalidWithoutItsCredentials) {
  testsupport::ScopedEnvironment env(
      std::map<std::string, std::string>{{"REGISTRY_URL", "https://user:s3cret@hub.test/a b"}});
  try {
    registry::apiModels(kRepo, "tree/main");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.errorCase(), Error::Case::invalidURL);
    EXPECT_EQ(e.localizedDescription(),
              "Invalid URL construction: https://hub.test/a b/api/models/"
              "nvidia/parakeet-tdt-0.6b-v3/tree/main. The hub address "
              "\u201chttps://hub.test/a b\u201d comes from REGISTRY_URL.");
    EXPECT_EQ(e.url(),
              "https://user:s3cret@hub.test/a b/api/models/"
              "nvidia/parakeet-tdt-0.6b-v3/tree/main");
  }
}

TEST(ModelRegistry, SessionProxiesComeFromTheTwoVariablesWithTheirLogLines) {
  using platform::HttpProxy;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<HttpProxy> https;
    std::optional<HttpProxy> http;
    std::vector<LogLine> lines;
  };
  const Case cases[] = {
      {"none", {}, {}, {}, {}},
      {"https",
       {{"https_proxy", "http://p.test:3128"}},
       HttpProxy{"p.test", 3128},
       {},
       {{"INFO", "ModelRegistry", "Configured HTTPS proxy: p.test:3128"}}},
      {"both, https first",
       {{"http_proxy", "http://h.test:8080/"}, {"https_proxy", "https://s.test:8443"}},
       HttpProxy{"s.test", 8443},
       HttpProxy{"h.test", 8080},
       {{"INFO", "ModelRegistry", "Configured HTTPS proxy: s.test:8443"},
        {"INFO", "ModelRegistry", "Configured HTTP proxy: h.test:8080"}}},
      {"no port",
       {{"http_proxy", "http://p.test"}},
       {},
       {},
       {{"WARN", "ModelRegistry", "Invalid HTTP proxy URL: http://p.test"}}},
      {"no scheme",
       {{"http_proxy", "p.test:3128"}},
       {},
       {},
       {{"WARN", "ModelRegistry", "Invalid HTTP proxy URL: p.test:3128"}}},
      {"empty",
       {{"https_proxy", ""}},
       {},
       {},
       {{"WARN", "ModelRegistry", "Invalid HTTPS proxy URL: "}}},
      {"credentials, accepted",
       {{"https_proxy", "http://u:pw@p.test:3128/"}},
       HttpProxy{"p.test", 3128},
       {},
       {{"INFO", "ModelRegistry", "Configured HTTPS proxy: p.test:3128"}}},
      {"credentials, no port",
       {{"http_proxy", "http://u:pw@p.test"}},
       {},
       {},
       {{"WARN", "ModelRegistry", "Invalid HTTP proxy URL: http://p.test"}}},
      {"credentials, no scheme",
       {{"http_proxy", "u:pw@p.test:3128"}},
       {},
       {},
       {{"WARN", "ModelRegistry", "Invalid HTTP proxy URL: p.test:3128"}}},
      {"other names are not read",
       {{"HTTPS_PROXY", "http://p.test:1"},
        {"HTTP_PROXY", "http://p.test:2"},
        {"all_proxy", "http://p.test:3"}},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment env(c.env);
    testsupport::LogCapture capture;
    const auto session = registry::configuredSession();
    EXPECT_EQ(session->configuration().httpsProxy, c.https);
    EXPECT_EQ(session->configuration().httpProxy, c.http);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

}  // namespace
