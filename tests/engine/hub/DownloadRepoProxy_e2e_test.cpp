// The hub session reads the proxy variables once per process, so this program holds the one
// download that goes through a proxy.
#include "tests/engine/hub/HubFixture.hpp"

namespace {

using namespace hubtest;

using DownloadRepoProxyTest = HubFixture;

TEST_F(DownloadRepoProxyTest, EveryRequestGoesThroughTheHttpProxy) {
  // Nothing listens at the hub address itself: only the proxy (the double) can answer.
  const std::string port = std::to_string(hub_.port());
  const std::string hub = "http://127.0.0.1:" + std::to_string(hubdouble::unusedLoopbackPort());
  testsupport::ScopedEnvironment env({{"REGISTRY_URL", hub},
                                      {"http_proxy", "http://user:pw@127.0.0.1:" + port},
                                      {"HF_TOKEN", "tok"}});
  testsupport::LogCapture capture;
  download();

  EXPECT_EQ(filesUnder(repoFolder()).size(), kFetched.size());
  const auto requests = hub_.requests();
  EXPECT_EQ(requests.size(), 12u);  // six listings, six files
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.viaProxy);
    EXPECT_EQ(r.target.rfind(hub + "/", 0), 0u);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Proxy-Authorization"), std::nullopt);
  }
  EXPECT_TRUE(
      capture.contains({"INFO", "ModelRegistry", "Configured HTTP proxy: 127.0.0.1:" + port}));
  EXPECT_EQ(capture.text().find("pw"), std::string::npos);
}

}  // namespace
