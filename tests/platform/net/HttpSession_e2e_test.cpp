/*
 * End-to-end tests of HttpSession against a HubDouble, a local server that serves files from a
 * temporary directory and records every request it gets. The fixture writes a 100000-byte body
 * under the hub root, and each test calls data, download or resumeDownload, then checks the
 * answer, the file on disk and the recorded requests. Faults such as a broken, stalled, slowed,
 * redirected or refused file are set on the double before the call, and reset clears them between
 * cases. networkFailure turns a thrown platform::Error into its Network code, so a case compares
 * one number.
 */
#include "platform/net/HttpSession.hpp"

#include "tests/support/TempDir.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::HttpRequest;
using platform::HttpSession;
using platform::NetworkErrorCode;

// Path of the test file under the hub root. The double serves it at
// /o/r/resolve/main/dir/blob.bin, the target that fileUrl builds and
// FailedTransfersLeaveNoTemporaryFile counts.
constexpr const char* kFile = "o/r/dir/blob.bin";

class HttpSessionTest : public testing::Test {
 protected:
  // Runs after every member is built, so temp_, hubRoot_, folder_ and hub_ already exist here.
  HttpSessionTest() {
    // Every 7th byte becomes 'a' + i % 26, for example byte 0 is 'a' and byte 7 is 'h', so a copy
    // that is shifted or cut short does not compare equal to the body.
    body_ = std::string(100000, 'x');
    for (std::size_t i = 0; i < body_.size(); i += 7) body_[i] = static_cast<char>('a' + i % 26);
    fs::create_directories(hubRoot_ / "o/r/dir");
    testsupport::writeFile(hubRoot_ / kFile, body_);
    // folderIsEmpty calls fs::is_empty, which throws on a missing path, so the downloads folder
    // must exist before any test runs.
    fs::create_directories(folder_);
  }

  std::string fileUrl(const std::string& base) const {
    return base + "/o/r/resolve/main/dir/blob.bin";
  }
  // The timeout is the longest time allowed without data, not a limit on the whole transfer (see
  // TheTimeoutLimitsTimeWithoutDataNotTheTransfer).
  HttpRequest request(std::string url, double timeout = 30.0) const {
    HttpRequest r;
    r.url = std::move(url);
    r.timeoutSeconds = timeout;
    return r;
  }
  // Runs the call and gives the Network error code it failed with (0 when it did not fail).
  template <typename Call>
  static int networkFailure(Call call) {
    // Any exception other than platform::Error passes through and fails the test. A call that does
    // not throw gives 0, which never equals a NetworkErrorCode the tests expect.
    try {
      call();
    } catch (const platform::Error& e) {
      // Also checks that the error is in the Network domain and carries the standard description
      // for its code, so every failure case checks the wording too.
      EXPECT_EQ(e.domain(), platform::kNetworkErrorDomain) << e.localizedDescription();
      EXPECT_EQ(e.localizedDescription(),
                platform::networkErrorDescription(static_cast<NetworkErrorCode>(e.code())));
      return static_cast<int>(e.code());
    }
    return 0;
  }
  bool folderIsEmpty() const { return fs::is_empty(folder_); }
  // Whether the file holds exactly the first `bytes` bytes of `body` (said without dumping
  // either, which may be megabytes).
  static testing::AssertionResult holdsStart(const fs::path& file, const std::string& body,
                                             std::size_t bytes) {
    const std::string held = testsupport::readFile(file);
    // Checks the size first, so a wrong length is reported as two counts rather than as a byte
    // comparison.
    if (held.size() != bytes) {
      return testing::AssertionFailure() << "holds " << held.size() << " bytes, not " << bytes;
    }
    if (held != body.substr(0, bytes)) return testing::AssertionFailure() << "other bytes";
    return testing::AssertionSuccess();
  }

  // Declared before hubRoot_ and folder_, which are built from it, and hub_ comes after hubRoot_.
  // Members are initialised in this order, so reordering them would use an unbuilt member.
  testsupport::TempDir temp_;
  fs::path hubRoot_ = temp_ / "hub";
  fs::path folder_ = temp_ / "downloads";
  std::string body_;
  hubdouble::HubDouble hub_{hubRoot_};
  HttpSession session_;
};

TEST_F(HttpSessionTest, DataRequestSendsHeadersAndReturnsStatusHeadersAndBody) {
  auto r = request(hub_.baseURL() + "/api/models/o/r/tree/main");
  r.headers.add("Authorization", "Bearer abc");
  const auto answer = session_.data(r);
  EXPECT_EQ(answer.response.statusCode, 200);
  EXPECT_EQ(answer.response.headers.value("content-type"), "application/json");
  EXPECT_EQ(answer.body, R"([{"type":"directory","path":"dir","size":0}])");
  // The error-status call below adds a request, so the count is checked before it.
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].header("Authorization"), "Bearer abc");

  // An error status is an answer, not a failure.
  EXPECT_EQ(
      session_.data(request(hub_.baseURL() + "/o/r/resolve/main/missing")).response.statusCode,
      404);
}

TEST_F(HttpSessionTest, DownloadStreamsIntoATemporaryFileAndReportsBytesWritten) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto answer = session_.download(request(fileUrl(hub_.baseURL())), folder_,
                                  [&](std::int64_t written, std::int64_t expected) {
                                    reports.emplace_back(written, expected);
                                  });
  EXPECT_EQ(answer.response.statusCode, 200);
  EXPECT_EQ(answer.bytesWritten, 100000);
  // The temporary file is made in the target folder, with a name that starts with ".download-".
  EXPECT_EQ(answer.file.path().parent_path(), folder_);
  EXPECT_EQ(answer.file.path().filename().string().rfind(".download-", 0), 0u);
  EXPECT_EQ(testsupport::readFile(answer.file.path()), body_);
  ASSERT_FALSE(reports.empty());
  const std::pair<std::int64_t, std::int64_t> whole{100000, 100000};
  EXPECT_EQ(reports.back(), whole);
  // Progress reports rise strictly, so no report repeats a count.
  for (std::size_t i = 1; i < reports.size(); ++i)
    EXPECT_LT(reports[i - 1].first, reports[i].first);

  // Moving the file under its final name leaves exactly one entry, which shows the temporary name
  // is gone.
  answer.file.moveTo(folder_ / "blob.bin");
  EXPECT_EQ(testsupport::readFile(folder_ / "blob.bin"), body_);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// A body of several megabytes: every report counts bytes that are in the file at that
// moment, and the file ends whole.
TEST_F(HttpSessionTest, WhatALargeDownloadReportsIsAlreadyInItsFile) {
  // An odd length of 3000001 bytes, so the last piece does not fill a whole block. The pattern
  // makes a misplaced piece show as different bytes.
  std::string large(3'000'001, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + i / 4099);
  testsupport::writeFile(hubRoot_ / "o/r/dir/large.bin", large);
  std::vector<std::int64_t> reports;
  std::vector<std::int64_t> onDisk;
  auto answer =
      session_.download(request(hub_.baseURL() + "/o/r/resolve/main/dir/large.bin"), folder_,
                        [&](std::int64_t written, std::int64_t expected) {
                          EXPECT_EQ(expected, 3'000'001);
                          reports.push_back(written);
                          // At each report the folder holds only the temporary file, so onDisk
                          // gets that file's size once per report. EXPECT_EQ(onDisk, reports)
                          // therefore shows that each reported count was already on disk.
                          for (const auto& entry : fs::directory_iterator(folder_)) {
                            onDisk.push_back(static_cast<std::int64_t>(entry.file_size()));
                          }
                        });
  EXPECT_EQ(answer.bytesWritten, 3'000'001);
  EXPECT_EQ(testsupport::readFile(answer.file.path()), large);
  // At least one for every piece libcurl hands over, which is 16 KiB as data comes and up
  // to its 512 KiB receive buffer where data has gathered (a slowed process); a report
  // follows every 64 KiB written.
  ASSERT_GE(reports.size(), 5u);
  EXPECT_EQ(onDisk, reports);
  EXPECT_EQ(reports.back(), 3'000'001);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
}

// A slow body is written and reported as it comes, not only once a full block has gathered.
TEST_F(HttpSessionTest, ASlowDownloadIsReportedAsItComes) {
  // 400 KiB dripped in 16 KiB pieces 20 ms apart gives 25 pieces over about half a second.
  testsupport::writeFile(hubRoot_ / "o/r/dir/slow.bin", std::string(400 << 10, 's'));
  hub_.dripFile("o/r/dir/slow.bin", 16 << 10, std::chrono::milliseconds(20));
  std::vector<std::int64_t> reports;
  auto answer =
      session_.download(request(hub_.baseURL() + "/o/r/resolve/main/dir/slow.bin"), folder_,
                        [&](std::int64_t written, std::int64_t) { reports.push_back(written); });
  EXPECT_EQ(answer.bytesWritten, 400 << 10);
  ASSERT_GE(reports.size(), 3u);  // about one every 0.1 s over half a second
  EXPECT_EQ(reports.back(), 400 << 10);
}

TEST_F(HttpSessionTest, ADroppedTemporaryFileIsRemoved) {
  { auto answer = session_.download(request(fileUrl(hub_.baseURL())), folder_); }
  EXPECT_TRUE(folderIsEmpty());
}

TEST_F(HttpSessionTest, FailedTransfersLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::optional<std::int64_t> maxBodyBytes;
    NetworkErrorCode code;
  };
  // Each case makes one fault on the same file: a connection cut after 5000 bytes, a size limit
  // one byte under the 100000-byte body, a redirect to itself, and a redirect to a file: address.
  const Case cases[] = {
      {"connection closed early",
       [&] { hub_.breakFileAfter(kFile, 5000); },
       {},
       NetworkErrorCode::networkConnectionLost},
      {"body over the limit", [] {}, 99999, NetworkErrorCode::responseTooLarge},
      {"redirect loop",
       [&] {
         // The Location header points back at the same address, so the session follows it until
         // its redirect limit and then fails.
         hub_.failFile(kFile, {302, {}, "", "text/plain", {{"Location", fileUrl(hub_.baseURL())}}});
       },
       {},
       NetworkErrorCode::tooManyRedirects},
      {"redirect to a file address",
       [&] {
         hub_.failFile(kFile, {302, {}, "", "text/plain", {{"Location", "file:///etc/hostname"}}});
       },
       {},
       NetworkErrorCode::unsupportedURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault of the previous case before the next one is set.
    hub_.reset();
    c.fault();
    auto r = request(fileUrl(hub_.baseURL()));
    r.maxBodyBytes = c.maxBodyBytes;
    EXPECT_EQ(networkFailure([&] { session_.download(r, folder_); }), static_cast<int>(c.code));
    EXPECT_TRUE(folderIsEmpty());
  }
  const auto requests = hub_.requests();
  // The three single-request cases give 3 requests, and the redirect loop gives 11 (the first
  // request plus the redirects followed), so 14 in all.
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(),
                    [](const auto& r) { return r.target == "/o/r/resolve/main/dir/blob.bin"; }),
      3 + 11);  // one each, and the loop up to the redirect limit
}

// resumeDownload against a partial file that holds `had` (nothing: no file at all).
TEST_F(HttpSessionTest, AResumedDownloadGoesOnFromWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> had;
    std::function<void()> fault;
    int status;
    std::optional<std::string> range;  // the Range the request carried
    std::int64_t bytesWritten;
  };
  const std::string start = body_.substr(0, 30000);
  // For example, the first case holds 30000 bytes, so the request asks for bytes=30000- and the
  // server sends the other 70000. In "already complete" the 100000 bytes held make the server
  // answer 416 and nothing is written.
  const Case cases[] = {
      {"the rest appended", start, [] {}, 206, "bytes=30000-", 70000},
      {"no file yet", std::nullopt, [] {}, 200, std::nullopt, 100000},
      {"an empty file", "", [] {}, 200, std::nullopt, 100000},
      // A file longer than the body, as a changed file on the server leaves one.
      {"the server ignores the range", std::string(150000, 'Z'), [&] { hub_.ignoreRanges(kFile); },
       200, "bytes=150000-", 100000},
      {"already complete", body_, [] {}, 416, "bytes=100000-", 0},
  };
  const fs::path partial = folder_ / "blob.bin.part";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.reset();
    hub_.clearRequests();
    c.fault();
    // Removes the previous case's file, which "no file yet" needs.
    fs::remove(partial);
    if (c.had) testsupport::writeFile(partial, *c.had);
    auto r = request(fileUrl(hub_.baseURL()));
    // The recorded Range checked below is the session's own, or no Range at all when there is
    // nothing to resume, so this caller header never reaches the server.
    r.headers.add("Range", "bytes=5-");  // replaced by the session's own
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const auto answer =
        session_.resumeDownload(r, partial, [&](std::int64_t written, std::int64_t expected) {
          reports.emplace_back(written, expected);
          // Each report equals the partial file's size on disk at that moment, resumed bytes
          // included.
          EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial)), written);
        });
    EXPECT_EQ(answer.response.statusCode, c.status);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.file, partial);
    EXPECT_EQ(answer.fileBytes, 100000);
    EXPECT_EQ(answer.expectedBytes, 100000);
    EXPECT_EQ(answer.bytesWritten, c.bytesWritten);
    EXPECT_TRUE(holdsStart(partial, body_, body_.size()));
    ASSERT_EQ(hub_.requests().size(), 1u);
    EXPECT_EQ(hub_.requests()[0].header("Range"), c.range);

    ASSERT_FALSE(reports.empty());
    // Only a resumed answer (206 or 416) starts counting from what the file held. A 200 answer
    // writes the file again from the start.
    if (c.status != 200) {
      EXPECT_EQ(reports.front().first, static_cast<std::int64_t>(c.had->size()));
    }
    const std::pair<std::int64_t, std::int64_t> whole{100000, 100000};
    EXPECT_EQ(reports.back(), whole);
    for (const auto& report : reports) EXPECT_EQ(report.second, 100000);
  }
}

// The file grows 30000, then 30000 after a 503, then 50000 after a cut, then 80000 after a stall.
// The last call asks for bytes=80000- and writes the last 20000.
TEST_F(HttpSessionTest, AResumedDownloadKeepsItsBytesThroughFailures) {
  const fs::path partial = folder_ / "blob.bin.part";
  testsupport::writeFile(partial, body_.substr(0, 30000));

  // An error status leaves the file as it was, without the error's body.
  hub_.failFile(kFile, {503, "1"});
  const auto refused = session_.resumeDownload(request(fileUrl(hub_.baseURL())), partial);
  EXPECT_EQ(refused.response.statusCode, 503);
  EXPECT_FALSE(refused.complete);
  EXPECT_EQ(refused.fileBytes, 30000);
  EXPECT_TRUE(holdsStart(partial, body_, 30000));

  // The connection closes 20000 bytes into the answer: they stay, and the next call goes on.
  hub_.reset();
  hub_.breakFileAfter(kFile, 20000);
  EXPECT_EQ(
      networkFailure([&] { session_.resumeDownload(request(fileUrl(hub_.baseURL())), partial); }),
      static_cast<int>(NetworkErrorCode::networkConnectionLost));
  EXPECT_TRUE(holdsStart(partial, body_, 50000));

  // Quiet past the timeout after 30000 more: every byte that arrived is in the file.
  hub_.reset();
  // The 0.75 s timeout below makes the stall end as timedOut rather than hang for the default 30
  // s.
  hub_.stallFileAfter(kFile, 30000);
  EXPECT_EQ(networkFailure(
                [&] { session_.resumeDownload(request(fileUrl(hub_.baseURL()), 0.75), partial); }),
            static_cast<int>(NetworkErrorCode::timedOut));
  EXPECT_TRUE(holdsStart(partial, body_, 80000));

  hub_.reset();
  const auto answer = session_.resumeDownload(request(fileUrl(hub_.baseURL())), partial);
  EXPECT_EQ(answer.response.statusCode, 206);
  EXPECT_EQ(answer.bytesWritten, 20000);
  EXPECT_TRUE(holdsStart(partial, body_, body_.size()));
}

TEST_F(HttpSessionTest, AStoppedResumedDownloadKeepsItsBytes) {
  std::string large(1'000'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 301);
  testsupport::writeFile(hubRoot_ / "o/r/dir/large.bin", large);
  // The stall at 500000 means the transfer could not finish by itself, so the result depends on
  // the stop being honoured.
  hub_.stallFileAfter("o/r/dir/large.bin", 500000);
  const fs::path partial = folder_ / "large.bin.part";
  testsupport::writeFile(partial, large.substr(0, 10000));

  std::stop_source stop;
  auto r = request(hub_.baseURL() + "/o/r/resolve/main/dir/large.bin");
  r.stopToken = stop.get_token();
  std::int64_t reported = 0;
  EXPECT_EQ(networkFailure([&] {
              session_.resumeDownload(r, partial, [&](std::int64_t written, std::int64_t) {
                reported = written;
                // Stops from within the progress callback once at least 200000 bytes are on disk.
                if (written >= 200000) stop.request_stop();
              });
            }),
            static_cast<int>(NetworkErrorCode::cancelled));
  const auto kept = fs::file_size(partial);
  // Bytes written after the last report may also be in the file, so the file can hold more than
  // was reported, never less.
  EXPECT_GE(static_cast<std::int64_t>(kept), reported);
  EXPECT_GE(reported, 200000);
  EXPECT_TRUE(holdsStart(partial, large, kept));

  hub_.reset();
  // Goes on from the kept size, and must still end with the exact bytes of the server's file.
  session_.resumeDownload(request(hub_.baseURL() + "/o/r/resolve/main/dir/large.bin"), partial);
  EXPECT_TRUE(holdsStart(partial, large, large.size()));
}

// An answer for other bytes than those asked for empties the file, so the next call starts over.
TEST_F(HttpSessionTest, AResumedDownloadAnsweredWithAnotherRangeStartsOver) {
  struct Case {
    const char* name;
    hubdouble::StatusAnswer answer;
    const char* description;
  };
  // Two cases send 206 for bytes that do not start at the 30000 asked for, the second with no
  // Content-Range at all. The 416 case reports a server file of 20000 bytes, shorter than the
  // 30000 already held.
  const Case cases[] = {
      {"206 from byte 0",
       {206, {}, "0123456789", "application/octet-stream", {{"Content-Range", "bytes 0-9/100000"}}},
       "The server sent the range from byte 0 where byte 30000 was asked for."},
      {"206 without Content-Range",
       {206, {}, "0123456789", "application/octet-stream"},
       "The server sent the range from byte no clear number where byte 30000 was asked for."},
      {"416 for a shorter file",
       {416, {}, "", "text/plain", {{"Content-Range", "bytes */20000"}}},
       "The server has 20000 bytes where the partial file holds 30000."},
  };
  const fs::path partial = folder_ / "blob.bin.part";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(partial, body_.substr(0, 30000));
    hub_.failFile(kFile, c.answer);
    try {
      session_.resumeDownload(request(fileUrl(hub_.baseURL())), partial);
      ADD_FAILURE() << "no error";
    } catch (const platform::RequestError& e) {
      EXPECT_EQ(e.networkCode(), NetworkErrorCode::badServerResponse);
      EXPECT_EQ(e.localizedDescription(), c.description);
      EXPECT_EQ(e.url(), fileUrl(hub_.baseURL()));
    }
    // The partial file is emptied rather than removed, so the next call finds 0 bytes and asks for
    // no range.
    EXPECT_EQ(fs::file_size(partial), 0u);
  }
  hub_.reset();
  // With an empty file the session sends no Range, and the double answers 200 with the whole body.
  EXPECT_EQ(session_.resumeDownload(request(fileUrl(hub_.baseURL())), partial).response.statusCode,
            200);
  EXPECT_TRUE(holdsStart(partial, body_, body_.size()));
}

TEST_F(HttpSessionTest, AddressesWithoutAnHttpHostFailBeforeAnyRequest) {
  // Covers an empty address, a path with no scheme, the file: and ftp: schemes, http with no host,
  // and a host containing a space.
  for (const char* url : {"", "/api/models/o/r/tree/main", "file:///etc/hostname",
                          "ftp://127.0.0.1/x", "http://", "http://bad host/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(networkFailure([&] { session_.data(request(url)); }),
              static_cast<int>(NetworkErrorCode::unsupportedURL));
  }
  // None of these reached the double, so each was refused before any connection.
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(HttpSessionTest, NobodyListeningIsCannotConnect) {
  // A loopback port with nothing listening, so the connection is refused.
  const std::string base = "http://127.0.0.1:" + std::to_string(hubdouble::unusedLoopbackPort());
  EXPECT_EQ(networkFailure([&] { session_.data(request(base + "/x")); }),
            static_cast<int>(NetworkErrorCode::cannotConnectToHost));
}

TEST_F(HttpSessionTest, TheTimeoutLimitsTimeWithoutDataNotTheTransfer) {
  // 40 chunks 50 ms apart take about two seconds, far beyond the timeout of 0.75 s.
  hub_.dripFile(kFile, 2500, std::chrono::milliseconds(50));
  auto slow = session_.download(request(fileUrl(hub_.baseURL()), 0.75), folder_);
  EXPECT_EQ(slow.bytesWritten, 100000);

  hub_.reset();
  // After 1000 bytes nothing more comes, so 0.75 s without data ends the download.
  hub_.stallFileAfter(kFile, 1000);
  EXPECT_EQ(
      networkFailure([&] { session_.download(request(fileUrl(hub_.baseURL()), 0.75), folder_); }),
      static_cast<int>(NetworkErrorCode::timedOut));
}

TEST_F(HttpSessionTest, AuthorizationGoesOnlyToTheOriginalOrigin) {
  // The double answers with a redirect to its second listener, a different origin.
  hub_.redirectFileToOther(kFile);
  auto r = request(fileUrl(hub_.baseURL()));
  r.headers.add("Authorization", "Bearer secret");
  r.headers.add("X-Trace", "1");
  const auto answer = session_.download(r, folder_);
  EXPECT_EQ(answer.response.statusCode, 200);
  // The answer's url is the address that was finally fetched, not the one that was asked for.
  EXPECT_EQ(answer.response.url, fileUrl(hub_.otherBaseURL()));
  EXPECT_EQ(testsupport::readFile(answer.file.path()), body_);

  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, hubdouble::RecordedRequest::Listener::hub);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].listener, hubdouble::RecordedRequest::Listener::other);
  // Authorization is removed on the cross-origin hop, while other headers such as X-Trace are
  // still sent.
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("X-Trace"), "1");
}

TEST_F(HttpSessionTest, ProxiesApplyByTheAddressScheme) {
  // Nothing listens at the address itself: only the proxy (the double) can answer.
  const platform::HttpProxy proxy{"127.0.0.1", hub_.port()};
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(hubdouble::unusedLoopbackPort());

  // The configuration here sets only the proxy for http addresses. In the one below, which sets
  // only the HTTPS proxy, the proxy is given in the first place instead.
  HttpSession viaHttpProxy(platform::HttpSessionConfiguration{std::nullopt, proxy});
  EXPECT_EQ(
      viaHttpProxy.data(request(unreachable + "/api/models/o/r/tree/main")).response.statusCode,
      200);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_TRUE(hub_.requests()[0].viaProxy);
  // Through a proxy, the request target is the absolute address, not just its path.
  EXPECT_EQ(hub_.requests()[0].target, unreachable + "/api/models/o/r/tree/main");

  // Only an HTTPS proxy: http addresses go direct, https ones are tunnelled through it.
  HttpSession viaHttpsProxy(platform::HttpSessionConfiguration{proxy, std::nullopt});
  hub_.clearRequests();
  EXPECT_EQ(networkFailure([&] { viaHttpsProxy.data(request(unreachable + "/x")); }),
            static_cast<int>(NetworkErrorCode::cannotConnectToHost));
  EXPECT_TRUE(hub_.requests().empty());
  // hub.invalid does not resolve, so a CONNECT to the proxy is the only request sent. The tunnel
  // is not made, and the call fails as cannotConnectToHost.
  EXPECT_EQ(networkFailure([&] { viaHttpsProxy.data(request("https://hub.invalid/x")); }),
            static_cast<int>(NetworkErrorCode::cannotConnectToHost));
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].method, "CONNECT");
  EXPECT_EQ(hub_.requests()[0].target, "hub.invalid:443");
}

// Sets real process variables for one scope (libcurl reads the process environment itself).
class ScopedProcessVariables {
 public:
  // Saves each variable's previous value, or its absence, before setting or removing it. The
  // destructor then puts those saved values back.
  explicit ScopedProcessVariables(
      std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ~ScopedProcessVariables() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpSessionTest, ProxyVariablesOfTheProcessAreIgnored) {
  const std::string proxy = hub_.baseURL();
  // Points every proxy variable at the double and removes the no_proxy exclusions, so that plain
  // libcurl would use the proxy for the unreachable address.
  ScopedProcessVariables vars({{"http_proxy", proxy},
                               {"HTTPS_PROXY", proxy},
                               {"https_proxy", proxy},
                               {"ALL_PROXY", proxy},
                               {"all_proxy", proxy},
                               {"no_proxy", std::nullopt},
                               {"NO_PROXY", std::nullopt}});
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(hubdouble::unusedLoopbackPort()) + "/x";

  // Plain libcurl takes the variable and reaches the double as a proxy...
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, unreachable.c_str());
  // The unary + turns the captureless lambda into a plain function pointer, the form the variadic
  // curl_easy_setopt takes. The lambda accepts all data by returning s * n.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  // Succeeds only because the double answered as a proxy, which shows the variables are in effect
  // for this process.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  ASSERT_EQ(hub_.requests().size(), 1u);
  hub_.clearRequests();

  // ...the session does not.
  EXPECT_EQ(networkFailure([&] { session_.data(request(unreachable)); }),
            static_cast<int>(NetworkErrorCode::cannotConnectToHost));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(HttpSessionTest, OneSessionServesSeveralThreads) {
  std::vector<std::thread> threads;
  // Atomic because four threads increment it at once.
  std::atomic<int> complete{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        try {
          const auto answer = session_.download(request(fileUrl(hub_.baseURL())), folder_);
          // Exceptions are swallowed, so any failed or short download shows up as a total under 20
          // (4 threads by 5 downloads).
          if (answer.bytesWritten == 100000) ++complete;
        } catch (...) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(complete.load(), 20);
  // Each answer's temporary file is dropped at the end of its try block, so after all threads have
  // joined nothing is left in the folder.
  EXPECT_TRUE(folderIsEmpty());
}

}  // namespace
