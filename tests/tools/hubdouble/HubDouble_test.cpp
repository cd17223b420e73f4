/*
 * Tests hubdouble::HubDouble through real HTTP requests made with platform::HttpSession against
 * its baseURL(). The fixture lays out one small repository, o/r, under a temporary hub folder: a
 * directory tree holding a five-byte file, and a JSON file whose name needs percent-encoding. The
 * tests cover the tree listing API and the resolve downloads, then faults that are injected until
 * reset(), Range handling, the lfs digest listed for large files, and the request log in proxy
 * use. Each test gets a fresh fixture, so faults never leak between tests.
 */
#include "tools/hubdouble/HubDouble.hpp"

#include "platform/net/HttpSession.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Member order matters here: hub_ is built from temp_, so temp_ must be declared first. The files
// are written in the constructor body, after the hub exists, and the listings below still show
// them.
class HubDoubleTest : public testing::Test {
 protected:
  HubDoubleTest() {
    fs::create_directories(temp_ / "hub/o/r/A.mlmodelc/weights");
    testsupport::writeFile(temp_ / "hub/o/r/A.mlmodelc/weights/w.bin", "12345");
    // The space, # and % in this name make resolve URLs need %20, %23 and %25, while listings show
    // the raw name.
    testsupport::writeFile(temp_ / "hub/o/r/b c#d%.json", "{}");
  }

  // Appends the path and query to the double's base URL and returns the whole response, so the
  // status, headers and body can all be checked.
  platform::DataResponse get(const std::string& pathAndQuery) const {
    platform::HttpRequest request;
    request.url = hub_.baseURL() + pathAndQuery;
    return session_.data(request);
  }
  // json::parse throws if the body is not JSON, so use this only where a JSON listing is expected.
  json listing(const std::string& path) const { return json::parse(get(path).body); }

  testsupport::TempDir temp_;
  hubdouble::HubDouble hub_{temp_ / "hub"};
  platform::HttpSession session_;
};

TEST_F(HubDoubleTest, ListsImmediateChildrenWithPathsFromTheRepositoryRoot) {
  // Only immediate children are listed, and each directory is given size 0.
  EXPECT_EQ(listing("/api/models/o/r/tree/main"),
            json::parse(R"([{"type":"directory","path":"A.mlmodelc","size":0},
                            {"type":"file","path":"b c#d%.json","size":2}])"));
  // A nested listing still gives paths from the repository root, not from the listed folder.
  EXPECT_EQ(listing("/api/models/o/r/tree/main/A.mlmodelc/weights"),
            json::parse(R"([{"type":"file","path":"A.mlmodelc/weights/w.bin","size":5}])"));
  EXPECT_EQ(get("/api/models/o/r/tree/main/nothing").response.statusCode, 404);
  // An unknown repository also answers 404, not an empty list.
  EXPECT_EQ(get("/api/models/o/other/tree/main").response.statusCode, 404);

  EXPECT_EQ(get("/o/r/resolve/main/b%20c%23d%25.json").body, "{}");
  EXPECT_EQ(get("/o/r/resolve/main/A.mlmodelc/weights/w.bin").body, "12345");
  // Resolve serves files only, so a directory is not found.
  EXPECT_EQ(get("/o/r/resolve/main/A.mlmodelc").response.statusCode, 404);
  // A percent-encoded ../ that would climb out of the repository yields 404, even though the
  // target file exists.
  EXPECT_EQ(get("/o/r/resolve/main/..%2F..%2Fhub/o/r/b%20c%23d%25.json").response.statusCode, 404);
}

TEST_F(HubDoubleTest, ListingFaultsChangeWhatIsListedUntilReset) {
  // Faults are keyed by owner/name/path; a null size drops the size key from that entry.
  hub_.setListedSize("o/r/b c#d%.json", 99);
  hub_.setListedSize("o/r/A.mlmodelc/weights/w.bin", std::nullopt);
  hub_.addListingEntries("o/r", json::parse(R"([{"type":"directory","path":"o"}])"));
  // Stands in a raw body with its status for that folder's listing.
  hub_.replaceListing("o/r/A.mlmodelc", "not json", 200);
  // Answers 429 with a Retry-After of 7 for a listing that would otherwise be 404.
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

  // reset() drops every injected fault at once, so the root lists its two real entries again.
  hub_.reset();
  EXPECT_EQ(listing("/api/models/o/r/tree/main").size(), 2u);
  EXPECT_EQ(get("/api/models/o/r/tree/main/A.mlmodelc").response.statusCode, 200);
}

TEST_F(HubDoubleTest, ServesRangesOfAFile) {
  struct Case {
    const char* range;
    int status;
    std::optional<std::string> contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=2-", 206, "bytes 2-4/5", "345"},
      {"bytes=1-2", 206, "bytes 1-2/5", "23"},
      {"bytes=0-99", 206, "bytes 0-4/5", "12345"},
      {"bytes=4-4", 206, "bytes 4-4/5", "5"},
      {"bytes=5-", 416, "bytes */5", ""},
      {"bytes=9-12", 416, "bytes */5", ""},
      // Forms the double does not serve: the whole file, as a server may answer.
      {"bytes=-2", 200, std::nullopt, "12345"},
      {"bytes=3-1", 200, std::nullopt, "12345"},
      {"items=1-", 200, std::nullopt, "12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    platform::HttpRequest request;
    request.url = hub_.baseURL() + "/o/r/resolve/main/A.mlmodelc/weights/w.bin";
    request.headers.add("Range", c.range);
    const auto answer = session_.data(request);
    EXPECT_EQ(answer.response.statusCode, c.status);
    EXPECT_EQ(answer.response.headers.value("Content-Range"), c.contentRange);
    EXPECT_EQ(answer.body, c.body);
  }

  // After this, the file is served whole with 200 whatever Range is asked for.
  hub_.ignoreRanges("o/r/A.mlmodelc/weights/w.bin");
  platform::HttpRequest request;
  request.url = hub_.baseURL() + "/o/r/resolve/main/A.mlmodelc/weights/w.bin";
  request.headers.add("Range", "bytes=2-");
  const auto whole = session_.data(request);
  EXPECT_EQ(whole.response.statusCode, 200);
  EXPECT_EQ(whole.body, "12345");
}

// Files from 1 MiB are listed with their SHA-256, as the hub lists its large files.
TEST_F(HubDoubleTest, ListsTheDigestOfLargeFiles) {
  const fs::path big = temp_ / "hub/o/big/model.nemo";
  fs::create_directories(big.parent_path());
  // The file of exactly kLfsThreshold bytes gets an lfs entry, while the one a byte shorter does
  // not.
  testsupport::writeFile(big, std::string(hubdouble::HubDouble::kLfsThreshold, 'a'));
  testsupport::writeFile(temp_ / "hub/o/big/small.bin",
                         std::string(hubdouble::HubDouble::kLfsThreshold - 1, 'a'));
  const json expected = json::parse(R"([
      {"type":"file","path":"model.nemo","size":1048576,
       "lfs":{"oid":"9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360",
              "size":1048576}},
      {"type":"file","path":"small.bin","size":1048575}])");
  EXPECT_EQ(listing("/api/models/o/big/tree/main"), expected);

  // Changed contents (the same size, a later time of change) are hashed again.
  testsupport::writeFile(big, std::string(hubdouble::HubDouble::kLfsThreshold, 'b'));
  // Moves the time of change on explicitly, so it differs from the first write even if both writes
  // fall within one tick of the file clock.
  fs::last_write_time(big, fs::last_write_time(big) + std::chrono::seconds(5));
  EXPECT_EQ(listing("/api/models/o/big/tree/main")[0]["lfs"]["oid"],
            "e56ec8dc1862be6c09c53620cbc0f00f639de2a51c882745fbbc4e144714b3c2");

  // A null oid removes the lfs object. An oid set on a small file adds one, and its size follows
  // the overridden listed size, 7.
  hub_.setListedOid("o/big/model.nemo", std::nullopt);
  hub_.setListedOid("o/big/small.bin", "0123");
  hub_.setListedSize("o/big/small.bin", 7);
  EXPECT_EQ(listing("/api/models/o/big/tree/main"), json::parse(R"([
      {"type":"file","path":"model.nemo","size":1048576},
      {"type":"file","path":"small.bin","size":7,"lfs":{"oid":"0123","size":7}}])"));
}

TEST_F(HubDoubleTest, LogsEveryRequestWithHeadersAndServesAsAProxy) {
  platform::HttpRequest request;
  // The host is never contacted: the session sends the absolute URL to the double's own port as a
  // proxy.
  request.url = "http://hub.invalid:1/o/r/resolve/main/A.mlmodelc/weights/w.bin?x=1";
  request.headers.add("Authorization", "Bearer t");
  const platform::HttpSession viaProxy(platform::HttpSessionConfiguration{
      std::nullopt, platform::HttpProxy{"127.0.0.1", hub_.port()}});
  EXPECT_EQ(viaProxy.data(request).body, "12345");

  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].viaProxy);
  EXPECT_EQ(requests[0].method, "GET");
  // target keeps the absolute form with its query, while path has both the host and the query
  // removed.
  EXPECT_EQ(requests[0].target, request.url);
  EXPECT_EQ(requests[0].path, "/o/r/resolve/main/A.mlmodelc/weights/w.bin");
  // Header lookup ignores case: "authorization" finds the header that was sent as Authorization.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
  EXPECT_EQ(requests[0].header("Host"), "hub.invalid:1");
  hub_.clearRequests();
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
