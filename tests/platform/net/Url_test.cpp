#include "platform/net/Url.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Url;

TEST(Url, ParsesWhatAUriReferenceIsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool parses;
    const char* host = "";
    int port = -1;  // -1: no explicit port
    bool http = false;
  };
  const Case cases[] = {
      {"https://hub.example/api/models/a/b/tree/main", true, "hub.example", -1, true},
      {"http://proxy.local:3128", true, "proxy.local", 3128, true},
      {"http://u:pw@proxy.local:3128/", true, "proxy.local", 3128, true},
      {"http://[::1]:8080/x", true, "::1", 8080, true},
      {"HTTP://Hub.Example/", true, "Hub.Example", -1, true},
      {"http://proxy.local:/", true, "proxy.local", -1, true},
      // Relative references parse; no request can be made with them.
      {"/api/models/a/b/tree/main", true},
      {"", true},
      // "host:port" reads as scheme and path: no host.
      {"proxy.local:3128", true},
      {"file:///etc/passwd", true, "", -1, false},
      {"http://", true, "", -1, false},
      {"http://a b/", false},
      {"http://hub/a b", false},
      {"http://hub/\x01", false},
      {"http://hub/caf\xC3\xA9", false},
      {"http://hub/a%2", false},
      {"http://hub/a%zz", false},
      {"http://hub:99999/", false},
      {"http://hub:80x/", false},
      {"http://hub/a#b#c", false},
      {"http://hub/[x]", false},
      {"1http://hub/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->string(), c.text);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port().value_or(-1), c.port);
    EXPECT_EQ(url->isHttp(), c.http);
  }
}

TEST(Url, OriginsDifferByHostPortAndSchemeOnly) {
  const auto origin = [](const char* text) { return Url::parse(text)->origin(); };
  EXPECT_EQ(origin("http://Hub.Example/a"), origin("http://hub.example:80/b?c"));
  EXPECT_EQ(origin("https://hub.example/"), "https://hub.example:443");
  EXPECT_NE(origin("http://127.0.0.1:8000/"), origin("http://127.0.0.1:8001/"));
  EXPECT_NE(origin("http://hub.example/"), origin("https://hub.example/"));
}

TEST(Url, PercentEncodesAPathKeepingSlashes) {
  struct Case {
    const char* path;
    const char* encoded;
  };
  const Case cases[] = {
      {"Encoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/weights/weight.bin"},
      {"dir/a b#c%.json", "dir/a%20b%23c%25.json"},
      {"q?x=1", "q%3Fx=1"},
      {"keep!$&'()*+,;=:@~-._", "keep!$&'()*+,;=:@~-._"},
      {"caf\xC3\xA9", "caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::percentEncodePath(c.path), c.encoded);
  }
}

TEST(Url, LeavesOutUserInformation) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@proxy:3128/", "http://proxy:3128/"},
      {"http://user@proxy:3128", "http://proxy:3128"},
      {"user:secret@proxy:3128", "proxy:3128"},
      {"http://a@b:secret@proxy", "http://proxy"},
      {"http://proxy:3128/path@x", "http://proxy:3128/path@x"},
      {"proxy", "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::withoutUserInfo(c.text), c.shown);
  }
}

}  // namespace
