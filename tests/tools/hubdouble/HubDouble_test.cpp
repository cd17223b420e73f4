#include "tools/hubdouble/HubDouble.hpp"

#include "platform/net/HttpSession.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HubDoubleTest : public testing::Test {
 protected:
  HubDoubleTest() {
    fs::create_directories(temp_ / "hub/o/r/A.mlmodelc/weights");
    testsupport::writeFile(temp_ / "hub/o/r/A.mlmodelc/weights/w.bin", "12345");
    testsupport::writeFile(temp_ / "hub/o/r/b c#d%.json", "{}");
  }

  platform::DataResponse get(const std::string& pathAndQuery) const {
    platform::HttpRequest request;
    request.url = hub_.baseURL() + pathAndQuery;
    return session_.data(request);
  }
  json listing(const std::string& path) const { return json::parse(get(path).body); }

  testsupport::TempDir temp_;
  hubdouble::HubDouble hub_{temp_ / "hub"};
  platform::HttpSession session_;
};

TEST_F(HubDoubleTest, ListsImmediateChildrenWithPathsFromTheRepositoryRoot) {
  EXPECT_EQ(listing("/api/models/o/r/tree/main"),
            json::parse(R"([{"type":"directory","path":"A.mlmodelc","size":0},
                            {"type":"file","path":"b c#d%.json","size":2}])"));
  EXPECT_EQ(listing("/api/models/o/r/tree/main/A.mlmodelc/weights"),
            json::parse(R"([{"type":"file","path":"A.mlmodelc/weights/w.bin","size":5}])"));
  EXPECT_EQ(get("/api/models/o/r/tree/main/nothing").response.statusCode, 404);
  EXPECT_EQ(get("/api/models/o/other/tree/main").response.statusCode, 404);

  EXPECT_EQ(get("/o/r/resolve/main/b%20c%23d%25.json").body, "{}");
  EXPECT_EQ(get("/o/r/resolve/main/A.mlmodelc/weights/w.bin").body, "12345");
  EXPECT_EQ(get("/o/r/resolve/main/A.mlmodelc").response.statusCode, 404);
  EXPECT_EQ(get("/o/r/resolve/main/..%2F..%2Fhub/o/r/b%20c%23d%25.json").response.statusCode, 404);
}

TEST_F(HubDoubleTest, ListingFaultsChangeWhatIsListedUntilReset) {
  hub_.setListedSize("o/r/b c#d%.json", 99);
  hub_.setListedSize("o/r/A.mlmodelc/weights/w.bin", std::nullopt);
  hub_.addListingEntries("o/r", json::parse(R"([{"type":"directory","path":"o"}])"));
  hub_.replaceListing("o/r/A.mlmodelc", "not json", 200);
  hub_.failListing("o/r/gone", {429, "7"});

  EXPECT_EQ(listing("/api/models/o/r/tree/main"),
            json::parse(R"([{"type":"directory","path":"A.mlmodelc","size":0},
                            {"type":"file","path":"b c#d%.json","size":99},
                            {"type":"directory","path":"o"}])"));
  EXPECT_EQ(listing("/api/models/o/r/tree/main/A.mlmodelc/weights"),
            json::parse(R"([{"type":"file","path":"A.mlmodelc/weights/w.bin"}])"));
  EXPECT_EQ(get("/api/models/o/r/tree/main/A.mlmodelc").body, "not json");
  const auto limited = get("/api/models/o/r/tree/main/gone");
  EXPECT_EQ(limited.response.statusCode, 429);
  EXPECT_EQ(limited.response.headers.value("Retry-After"), "7");

  hub_.reset();
  EXPECT_EQ(listing("/api/models/o/r/tree/main").size(), 2u);
  EXPECT_EQ(get("/api/models/o/r/tree/main/A.mlmodelc").response.statusCode, 200);
}

TEST_F(HubDoubleTest, LogsEveryRequestWithHeadersAndServesAsAProxy) {
  platform::HttpRequest request;
  request.url = "http://hub.invalid:1/o/r/resolve/main/A.mlmodelc/weights/w.bin?x=1";
  request.headers.add("Authorization", "Bearer t");
  const platform::HttpSession viaProxy(platform::HttpSessionConfiguration{
      std::nullopt, platform::HttpProxy{"127.0.0.1", hub_.port()}});
  EXPECT_EQ(viaProxy.data(request).body, "12345");

  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].viaProxy);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, request.url);
  EXPECT_EQ(requests[0].path, "/o/r/resolve/main/A.mlmodelc/weights/w.bin");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
  EXPECT_EQ(requests[0].header("Host"), "hub.invalid:1");
  hub_.clearRequests();
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
