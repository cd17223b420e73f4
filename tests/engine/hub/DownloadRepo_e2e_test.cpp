/*
 * End-to-end tests of a repository download against the hub double. Each test shapes the double's
 * answers (failed or replaced listings, extra listing entries, redirects, listed sizes, slow,
 * stalled or cut bodies), runs one download into the fixture's store, and checks the files
 * written, the requests the double recorded, the progress reports, the log lines and the error
 * raised. Tests with a table of cases loop over it, and each pass removes the store and resets the
 * double first, so that one case's faults and files never reach the next. Environment variables
 * are scoped to a case. A base URL set in code is reset right after the failing download, so later
 * cases and tests read the environment again.
 */
#include "tests/engine/hub/HubFixture.hpp"

#include "engine/ModelRegistry.hpp"
#include "platform/net/NetworkError.hpp"

#include <sys/stat.h>

namespace {

using namespace hubtest;
using ErrorCase = HuggingFaceDownloadError::Case;
using nlohmann::json;
using testsupport::LogLine;

// Compares two report lists entry by entry; the trace names the index of any entry that differs.
void expectReports(const std::vector<DownloadProgress>& actual,
                   const std::vector<DownloadProgress>& expected) {
  // The sizes must match before the loop indexes both lists. ASSERT here returns from this helper
  // only, so the test itself goes on to its later checks.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    // EXPECT_DOUBLE_EQ tolerates the last-bit rounding of fractions such as 350.0 / 3000.
    EXPECT_DOUBLE_EQ(actual[i].fractionCompleted, expected[i].fractionCompleted);
    EXPECT_EQ(actual[i].phase, expected[i].phase);
  }
}

// The seven store paths of a complete download, in the order filesUnder returns them: byte order,
// so the capitalised model folders come before notes.txt and parakeet_vocab.json.
std::vector<std::string> storeFilesAfterFullDownload() {
  return {kFolder + "/Decoder.mlmodelc/coremldata.bin",
          kFolder + "/Encoder.mlmodelc/coremldata.bin",
          kFolder + "/JointDecision.mlmodelc/coremldata.bin",
          kFolder + "/Preprocessor.mlmodelc/coremldata.bin",
          kFolder + "/Preprocessor.mlmodelc/weights/a b#c%.bin",
          kFolder + "/notes.txt",
          kFolder + "/parakeet_vocab.json"};
}

using DownloadRepoTest = HubFixture;

TEST_F(DownloadRepoTest, FetchesTheRequiredFoldersAndRootFilesWithProgressAndLogLines) {
  testsupport::LogCapture capture;
  ProgressLog progress;
  download(progress.handler());

  EXPECT_EQ(filesUnder(store()), storeFilesAfterFullDownload());
  for (const auto& path : kFetched) {
    SCOPED_TRACE(path);
    EXPECT_EQ(testsupport::readFile(repoFolder() / path), contentOf(path, kRepoFiles.at(path)));
  }
  // The root listing comes first, then each model folder in name order.
  // Preprocessor.mlmodelc/weights is listed right after its parent, which makes six listings in
  // all.
  EXPECT_EQ(listingRequests(),
            (std::vector<std::string>{
                "tree/main", "tree/main/Decoder.mlmodelc", "tree/main/Encoder.mlmodelc",
                "tree/main/JointDecision.mlmodelc", "tree/main/Preprocessor.mlmodelc",
                "tree/main/Preprocessor.mlmodelc/weights"}));
  // The empty file is made without a request; the path is percent-encoded.
  EXPECT_EQ(fileRequests(),
            (std::vector<std::string>{
                "Decoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
                "JointDecision.mlmodelc/coremldata.bin", "Preprocessor.mlmodelc/coremldata.bin",
                "Preprocessor.mlmodelc/weights/a%20b%23c%25.bin", "parakeet_vocab.json"}));

  // 1,500 bytes in all; each small file gives one write report and one completion report.
  const auto downloading = DownloadPhase::downloading;
  // Downloading ends at 0.5 here with 1,500 bytes, so each byte moves the bar by 1/3000. The first
  // file's 150 bytes give 0.05, the next 200 bytes bring it to 350/3000, and the last 500 bytes
  // take it from 1/3 to 0.5. The file count in a phase rises only on a completion report, which
  // repeats the fraction of the write report before it.
  expectReports(progress.reports(), {{0.0, DownloadPhase::listing()},
                                     {0.05, downloading(0, 7)},
                                     {0.05, downloading(1, 7)},
                                     {350.0 / 3000, downloading(1, 7)},
                                     {350.0 / 3000, downloading(2, 7)},
                                     {0.2, downloading(2, 7)},
                                     {0.2, downloading(3, 7)},
                                     {700.0 / 3000, downloading(3, 7)},
                                     {700.0 / 3000, downloading(4, 7)},
                                     {1.0 / 3, downloading(4, 7)},
                                     {1.0 / 3, downloading(5, 7)},
                                     {0.5, downloading(6, 7)},
                                     {0.5, downloading(7, 7)}});

  // Four INFO lines: the start naming the folder and the hub address, the number of files, the
  // count done, and the end.
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{
                {"INFO", "DownloadUtils",
                 "Downloading parakeet-tdt-0.6b-v3-coreml from " + hub_.baseURL() + "..."},
                {"INFO", "DownloadUtils", "Found 7 files to download"},
                {"INFO", "DownloadUtils", "Downloaded 7/7 files"},
                {"INFO", "DownloadUtils",
                 "Downloaded all required models for parakeet-tdt-0.6b-v3-coreml"}}));

  // Everything is on disk now: a second download lists again but fetches nothing.
  hub_.clearRequests();
  // Every file is now present, so the listings are the only requests the second download makes.
  download();
  EXPECT_TRUE(fileRequests().empty());
}

TEST_F(DownloadRepoTest, TheListingsAndFilesOfADownloadShareOneConnection) {
  download();
  // Requiring at least ten requests keeps the single-connection check from passing on a download
  // that barely talked to the hub.
  EXPECT_GE(fileRequests().size() + listingRequests().size(), 10u);
  EXPECT_EQ(hub_.connectionsAccepted(), 1u);
}

TEST_F(DownloadRepoTest, WithoutKnownSizesProgressCountsFiles) {
  // The "*" key drops the size from every listed file.
  hub_.setListedSize("*", std::nullopt);
  ProgressLog progress;
  download(progress.handler());

  EXPECT_EQ(filesUnder(store()), storeFilesAfterFullDownload());
  // Every size unknown: all seven are fetched (the empty one too), with no write reports.
  EXPECT_EQ(fileRequests().size(), 7u);
  std::vector<DownloadProgress> expected{{0.0, DownloadPhase::listing()}};
  // With no sizes, each of the seven completions adds 0.5 / 7 of the bar. For example, the third
  // lands at 1.5 / 7, about 0.214.
  for (int i = 1; i <= 7; ++i) expected.push_back({0.5 * i / 7, DownloadPhase::downloading(i, 7)});
  expectReports(progress.reports(), expected);
}

TEST_F(DownloadRepoTest, FilesOnDiskAreSkippedAndEveryTenthFetchIsLogged) {
  // Twenty more files in the weights folder raise the listing from 7 entries to 27. The zero
  // padding (w00 to w19) keeps their listed order equal to their number order.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "Preprocessor.mlmodelc/weights/w" + std::string(i < 10 ? "0" : "") +
                             std::to_string(i) + ".bin";
    // Written into the hub's folder, so the double lists them and serves them.
    testsupport::writeFile(hubRoot() / name, contentOf(name, 10));
  }
  // Entry 10 of 27 (w04.bin) is already there, at the wrong size: kept as it is.
  const fs::path present = repoFolder() / "Preprocessor.mlmodelc/weights/w04.bin";
  fs::create_directories(present.parent_path());
  // Three bytes under a name listed with more: the download keeps a present file without comparing
  // its size.
  testsupport::writeFile(present, "old");

  testsupport::LogCapture capture;
  download();
  EXPECT_EQ(testsupport::readFile(present), "old");
  const auto requested = fileRequests();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "Preprocessor.mlmodelc/weights/w04.bin"),
            0);
  EXPECT_EQ(requested.size(), 25u);  // 27 entries, one on disk, one empty
  // No "10/27" line appears: the tenth entry is w04.bin, which is skipped, so it is never fetched.
  // The twentieth entry is fetched and logged, and the last count is logged as well.
  EXPECT_EQ(capture.messages("DownloadUtils"),
            (std::vector<std::string>{
                "Downloading parakeet-tdt-0.6b-v3-coreml from " + hub_.baseURL() + "...",
                "Found 27 files to download", "Downloaded 20/27 files", "Downloaded 27/27 files",
                "Downloaded all required models for parakeet-tdt-0.6b-v3-coreml"}));
}

// A link at a file's place that leads to a file counts as the file; one that leads nowhere
// is replaced by the fetched file.
TEST_F(DownloadRepoTest, ALinkToAFileIsKeptAndADanglingOneIsReplaced) {
  const std::string kept = "Decoder.mlmodelc/coremldata.bin";
  const std::string replaced = "Encoder.mlmodelc/coremldata.bin";
  const fs::path target = temp_ / "elsewhere.bin";
  testsupport::writeFile(target, "mine");
  for (const auto& path : {kept, replaced}) {
    fs::create_directories((repoFolder() / path).parent_path());
  }
  // A link to an existing file outside the store sits at the Decoder file's place.
  fs::create_symlink(target, repoFolder() / kept);
  // The Encoder file's place holds a link whose target does not exist.
  fs::create_symlink(temp_ / "missing.bin", repoFolder() / replaced);

  download();

  // The kept link is still a link and its target still reads "mine", so nothing was written
  // through it.
  EXPECT_TRUE(fs::is_symlink(repoFolder() / kept));
  EXPECT_EQ(testsupport::readFile(target), "mine");
  EXPECT_FALSE(fs::is_symlink(repoFolder() / replaced));
  EXPECT_EQ(testsupport::readFile(repoFolder() / replaced),
            contentOf(replaced, kRepoFiles.at(replaced)));
  const auto requested = fileRequests();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), kept), 0);
  EXPECT_EQ(std::count(requested.begin(), requested.end(), replaced), 1);
  EXPECT_FALSE(fs::exists(temp_ / "missing.bin"));
}

// The token comes from HF_TOKEN, else from HUGGING_FACE_HUB_TOKEN, else from
// HUGGINGFACEHUB_API_TOKEN. A set but empty HF_TOKEN still takes precedence and sends no header at
// all.
TEST_F(DownloadRepoTest, TheTokenGoesOnlyToTheHubAndAnEmptyOneSendsNoHeader) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tokens;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"no token", {}, std::nullopt},
      {"HF_TOKEN", {{"HF_TOKEN", "tok-1"}, {"HUGGING_FACE_HUB_TOKEN", "tok-2"}}, "Bearer tok-1"},
      {"second variable",
       {{"HUGGING_FACE_HUB_TOKEN", "tok-2"}, {"HUGGINGFACEHUB_API_TOKEN", "tok-3"}},
       "Bearer tok-2"},
      {"third variable", {{"HUGGINGFACEHUB_API_TOKEN", "tok-3"}}, "Bearer tok-3"},
      {"empty HF_TOKEN wins and sends nothing",
       {{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "tok-2"}},
       std::nullopt},
  };
  // Model files come from another host, as from a content network.
  hub_.redirectFileToOther(key("Encoder.mlmodelc/coremldata.bin"));
  // These two files are answered by a redirect to the double's other listener, so each case makes
  // exactly two requests there.
  hub_.redirectFileToOther(key("parakeet_vocab.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the store makes every case fetch all files again, including the two redirected
    // ones.
    fs::remove_all(store());
    hub_.clearRequests();
    testsupport::ScopedEnvironment env(hubEnvironment(c.tokens));
    testsupport::LogCapture capture;
    download();

    EXPECT_EQ(filesUnder(store()), storeFilesAfterFullDownload());
    int toOther = 0;
    for (const auto& r : hub_.requests()) {
      SCOPED_TRACE(r.target);
      // A request that reached the other host must never carry the hub's token, whatever variable
      // supplied it.
      if (r.listener == hubdouble::RecordedRequest::Listener::other) {
        ++toOther;
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
      } else {
        EXPECT_EQ(r.header("Authorization"), c.header);
      }
    }
    EXPECT_EQ(toOther, 2);
    // No token value may appear in any log line.
    EXPECT_EQ(capture.text().find("tok-"), std::string::npos);
  }
}

// 429 and 503 both end the download as rateLimited and keep their status code. The Retry-After
// header does not change the description.
TEST_F(DownloadRepoTest, RateLimitsOnListingsAndFilesEndTheDownload) {
  struct Case {
    const char* name;
    bool listing;
    std::string key;
    int status;
    std::optional<std::string> retryAfter;
    const char* description;
  };
  const Case cases[] = {
      {"429 on the first listing", true, key(), 429, std::nullopt,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"503 on a folder listing", true, key("Encoder.mlmodelc"), 503, "120",
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"429 on a file", false, key("Encoder.mlmodelc/coremldata.bin"), 429, "30",
       "Hugging Face rate limit encountered: Rate limited while downloading "
       "Encoder.mlmodelc/coremldata.bin"},
      {"503 on a file", false, key("Encoder.mlmodelc/coremldata.bin"), 503, std::nullopt,
       "Hugging Face rate limit encountered: Rate limited while downloading "
       "Encoder.mlmodelc/coremldata.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    // reset clears the fault that the previous case installed.
    hub_.reset();
    const hubdouble::StatusAnswer answer{c.status, c.retryAfter};
    // Installs the case's status on either a listing or a file, as the case's flag selects.
    c.listing ? hub_.failListing(c.key, answer) : hub_.failFile(c.key, answer);
    const auto error = downloadFailure();
    EXPECT_EQ(error.errorCase(), ErrorCase::rateLimited);
    EXPECT_EQ(error.statusCode(), c.status);
    EXPECT_EQ(error.localizedDescription(), c.description);
    // The file before the limited one stays; nothing partial is left.
    const std::vector<std::string> kept =
        c.listing ? std::vector<std::string>{}
                  : std::vector<std::string>{kFolder + "/Decoder.mlmodelc/coremldata.bin"};
    // A file failure comes after Decoder.mlmodelc/coremldata.bin was fetched, so that file stays.
    // A listing failure comes before any fetch, so the store stays empty.
    EXPECT_EQ(filesUnder(store()), kept);
  }
}

// A failure that the hub address causes names the address, without credentials, and the
// variable it came from; one at an address the hub sent the request on to names that one.
TEST_F(DownloadRepoTest, AFailureCausedByTheAddressNamesItAndWhereItCameFrom) {
  // A loopback port with nothing listening, so connecting to it fails.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(hubdouble::unusedLoopbackPort());
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> override;
    std::function<void()> fault;
    platform::NetworkErrorCode code;
    std::string description;
  };
  // REGISTRY_URL takes precedence over a valid MODEL_REGISTRY_URL, even when it has no scheme.
  // Credentials are removed from the named address. An address set in code names no variable.
  // After a redirect the error names the target, and a cut transfer names no address at all.
  const Case cases[] = {
      {"no http address in REGISTRY_URL",
       {{"REGISTRY_URL", "hub.local:8080"}, {"MODEL_REGISTRY_URL", hub_.baseURL()}},
       std::nullopt,
       [] {},
       platform::NetworkErrorCode::unsupportedURL,
       "unsupported URL. The hub address \u201chub.local:8080\u201d comes from REGISTRY_URL."},
      {"nobody at MODEL_REGISTRY_URL",
       {{"MODEL_REGISTRY_URL", nobody}},
       std::nullopt,
       [] {},
       platform::NetworkErrorCode::cannotConnectToHost,
       "Could not connect to the server. The hub address \u201c" + nobody +
           "\u201d comes from MODEL_REGISTRY_URL."},
      {"credentials in REGISTRY_URL",
       {{"REGISTRY_URL", "http://user:s3cret@" + nobody.substr(7)}},
       std::nullopt,
       [] {},
       platform::NetworkErrorCode::cannotConnectToHost,
       "Could not connect to the server. The hub address \u201c" + nobody +
           "\u201d comes from REGISTRY_URL."},
      {"an address set in code",
       {{"REGISTRY_URL", hub_.baseURL()}},
       nobody,
       [] {},
       platform::NetworkErrorCode::cannotConnectToHost,
       "Could not connect to the server. The hub address is \u201c" + nobody + "\u201d."},
      {"a redirect to nobody", hubEnvironment(), std::nullopt,
       [&] {
         // The hub answers this file with a 302 to the dead address, so the connection failure
         // happens at the redirect's target.
         hub_.failFile(key("Encoder.mlmodelc/coremldata.bin"),
                       {.status = 302,
                        .body = "",
                        .contentType = "text/plain",
                        .headers = {{"Location", nobody + "/elsewhere"}}});
       },
       platform::NetworkErrorCode::cannotConnectToHost,
       "Could not connect to the server. The hub sent the request on to \u201c" + nobody +
           "\u201d."},
      {"a transfer cut short, which is no fault of the address", hubEnvironment(), std::nullopt,
       [&] { hub_.breakFileAfter(key("Encoder.mlmodelc/coremldata.bin"), 50); },
       platform::NetworkErrorCode::networkConnectionLost, "The network connection was lost."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    hub_.reset();
    // The fault is installed after the reset and before the download, so it holds for this case
    // only.
    c.fault();
    testsupport::ScopedEnvironment environment(c.environment);
    // Set after the scoped environment, so the address set in code takes precedence over
    // REGISTRY_URL for this one download.
    if (c.override) korvane::ModelRegistry::setBaseURL(*c.override);
    const auto error = downloadFailure<platform::Error>();
    // Reset before the checks, so the override never outlives the case even if a check fails.
    korvane::ModelRegistry::resetBaseURLForTesting();
    EXPECT_EQ(error.domain(), platform::kNetworkErrorDomain);
    EXPECT_EQ(error.code(), static_cast<int>(c.code));
    EXPECT_EQ(error.localizedDescription(), c.description);
  }
}

TEST_F(DownloadRepoTest, ErrorAnswersFailAsDownloadsAndAreNeverReadAsListings) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    ErrorCase errorCase;
    std::string description;
    int underlyingCode;
    std::vector<std::string> kept;
  };
  const std::string decoder = kFolder + "/Decoder.mlmodelc/coremldata.bin";
  const std::string encoder = kFolder + "/Encoder.mlmodelc/coremldata.bin";
  // Listing failures end with the hub address and its source, while a file failure does not. An
  // object in place of a listing reads as a repository with neither the model folders nor the
  // checkpoint, and carries no HTTP error, which underlyingCode 0 marks.
  const Case cases[] = {
      {"401 on the first listing",
       [&] { hub_.failListing(key(), {401}); },
       ErrorCase::downloadFailed,
       "Failed to download nvidia/parakeet-tdt-0.6b-v3/tree/main: "
       "The operation couldn\u2019t be completed. (HTTP error 401.) The hub address \u201c" +
           hub_.baseURL() + "\u201d comes from REGISTRY_URL.",
       401,
       {}},
      {"404 on a folder listing",
       [&] { hub_.failListing(key("Encoder.mlmodelc"), {404}); },
       ErrorCase::downloadFailed,
       "Failed to download nvidia/parakeet-tdt-0.6b-v3/tree/main/Encoder.mlmodelc: "
       "The operation couldn\u2019t be completed. (HTTP error 404.) The hub address \u201c" +
           hub_.baseURL() + "\u201d comes from REGISTRY_URL.",
       404,
       {}},
      {"404 on a file",
       [&] { hub_.failFile(key("JointDecision.mlmodelc/coremldata.bin"), {404}); },
       ErrorCase::downloadFailed,
       "Failed to download JointDecision.mlmodelc/coremldata.bin: "
       "The operation couldn\u2019t be completed. (HTTP error 404.)",
       404,
       {decoder, encoder}},
      {"a listing that is an object",
       [&] { hub_.replaceListing(key(), R"({"error":"gated"})"); },
       ErrorCase::modelNotFound,
       "Model file not found: nvidia/parakeet-tdt-0.6b-v3 holds neither the model folders "
       "Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc and JointDecision.mlmodelc "
       "nor the checkpoint parakeet-tdt-0.6b-v3.nemo.",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    hub_.reset();
    c.fault();
    const auto error = downloadFailure();
    EXPECT_EQ(error.errorCase(), c.errorCase);
    EXPECT_EQ(error.localizedDescription(), c.description);
    // Only the HTTP cases carry an underlying error to check.
    if (c.underlyingCode != 0) {
      ASSERT_TRUE(error.underlying());
      EXPECT_EQ(error.underlying()->domain(), "HTTP");
      EXPECT_EQ(error.underlying()->code(), c.underlyingCode);
    }
    // The 404 on JointDecision comes after Decoder and Encoder were fetched, so those two stay.
    EXPECT_EQ(filesUnder(store()), c.kept);
  }

  hub_.reset();
  // An HTML page in place of the Decoder listing fails as JSON, so an error page is never taken
  // for a listing.
  hub_.replaceListing(key("Decoder.mlmodelc"), "<html>busy</html>");
  const auto error = downloadFailure<platform::Error>();
  EXPECT_EQ(error.domain(), "JSON");
}

// An address that is no hub (a plain web server, say) answers the first listing with an error
// page: the error names the address that answered and where it came from, and so does the log
// line the download starts with, never with credentials.
TEST_F(DownloadRepoTest, AnErrorAnswerToAListingNamesTheAddressThatGaveIt) {
  const std::string hub = hub_.baseURL();
  const std::string withCredentials = "http://user:s3cret@" + hub.substr(7);
  const std::string what =
      "Failed to download nvidia/parakeet-tdt-0.6b-v3/tree/main: The operation "
      "couldn\u2019t be completed. (HTTP error 404.)";
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> override;
    std::optional<hubdouble::StatusAnswer> firstListing;  // else every listing gives 404
    std::string description;
  };
  const Case cases[] = {
      {"a web server at REGISTRY_URL", hubEnvironment(), std::nullopt, std::nullopt,
       what + " The hub address \u201c" + hub + "\u201d comes from REGISTRY_URL."},
      {"credentials in MODEL_REGISTRY_URL",
       {{"MODEL_REGISTRY_URL", withCredentials}},
       std::nullopt,
       std::nullopt,
       what + " The hub address \u201c" + hub + "\u201d comes from MODEL_REGISTRY_URL."},
      {"an address set in code",
       {{"REGISTRY_URL", "http://127.0.0.1:1"}},
       hub,
       std::nullopt,
       what + " The hub address is \u201c" + hub + "\u201d."},
      {"a listing sent on to another server", hubEnvironment(), std::nullopt,
       hubdouble::StatusAnswer{.status = 302,
                               .body = "",
                               .contentType = "text/plain",
                               .headers = {{"Location", hub_.otherBaseURL() + "/no/such/page"}}},
       what + " The hub sent the request on to \u201c" + hub_.otherBaseURL() + "\u201d."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.reset();
    // Every listing answers 404 with an HTML page, as a plain web server would.
    hub_.failListing("*", {404, std::nullopt, "<html>Not Found</html>", "text/html"});
    // Only the redirect case replaces the root listing, with a 302 to a page the other server
    // lacks. Its 404 then names that server instead of the hub.
    if (c.firstListing) hub_.failListing(key(), *c.firstListing);
    testsupport::ScopedEnvironment environment(c.environment);
    if (c.override) korvane::ModelRegistry::setBaseURL(*c.override);
    testsupport::LogCapture capture;
    const auto error = downloadFailure();
    // Reset right after the failure, as in the address test above.
    korvane::ModelRegistry::resetBaseURLForTesting();
    EXPECT_EQ(error.errorCase(), ErrorCase::downloadFailed);
    EXPECT_EQ(error.localizedDescription(), c.description);
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->domain(), "HTTP");
    EXPECT_EQ(error.underlying()->code(), 404);
    const auto messages = capture.messages("DownloadUtils");
    ASSERT_FALSE(messages.empty());
    // The first log line names the address as the error does, with any credentials already
    // removed.
    EXPECT_EQ(messages.front(), "Downloading parakeet-tdt-0.6b-v3-coreml from " + hub + "...");
    EXPECT_EQ(capture.text().find("s3cret"), std::string::npos);
  }
}

TEST_F(DownloadRepoTest, UnsafeOrCyclicListingsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::string folder;  // the listing the entry is added to
    json entry;
    const char* refusedPath;
  };
  // Builds a listing entry for a file with a small nonzero size, so the download would otherwise
  // fetch it.
  const auto file = [](const std::string& path) {
    return json{{"type", "file"}, {"path", path}, {"size", 3}};
  };
  const auto directory = [](const std::string& path) {
    return json{{"type", "directory"}, {"path", path}};
  };
  const Case cases[] = {
      {"climbing out of the root", key(), file("../evil.json"), "../evil.json"},
      {"absolute", key(), file("/tmp/evil.json"), "/tmp/evil.json"},
      {"climbing out of a model folder", key("Encoder.mlmodelc"),
       file("Encoder.mlmodelc/../../evil.json"), "Encoder.mlmodelc/../../evil.json"},
      {"an empty segment", key("Encoder.mlmodelc"), file("Encoder.mlmodelc//evil.bin"),
       "Encoder.mlmodelc//evil.bin"},
      {"a dot segment", key(), file("./evil.json"), "./evil.json"},
      {"a backslash", key("Encoder.mlmodelc"), file("Encoder.mlmodelc/..\\evil.bin"),
       "Encoder.mlmodelc/..\\\\evil.bin"},
      {"a NUL", key(), file(std::string("evil\0.json", 10)), "evil\\x00.json"},
      {"a file outside the folder listed", key("Encoder.mlmodelc"),
       file("Decoder.mlmodelc/evil.bin"), "Decoder.mlmodelc/evil.bin"},
      {"a folder that lists itself", key("Encoder.mlmodelc"), directory("Encoder.mlmodelc"),
       "Encoder.mlmodelc"},
      {"a folder that lists its parent", key("Preprocessor.mlmodelc/weights"),
       directory("Preprocessor.mlmodelc"), "Preprocessor.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    hub_.reset();
    hub_.clearRequests();
    // Adds the entry to the listing of the given folder, beside that folder's usual entries.
    hub_.addListingEntries(c.folder, json::array({c.entry}));
    const auto error = downloadFailure();
    EXPECT_EQ(error.errorCase(), ErrorCase::downloadFailed);
    EXPECT_EQ(error.path(), c.refusedPath);
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->domain(), "DownloadUtils");
    // Refused while listing: no file is fetched and nothing is written.
    EXPECT_TRUE(fileRequests().empty());
    // At most the six listings of a full download: the refusal comes while listing, before any
    // file request.
    EXPECT_LE(hub_.requests().size(), 6u);
    EXPECT_EQ(filesUnder(store()), std::vector<std::string>{});
    // Nothing was written outside the store either.
    EXPECT_FALSE(fs::exists(temp_ / "evil.json"));
  }
}

// A name the download would never use costs nothing: it is neither fetched nor descended into.
TEST_F(DownloadRepoTest, OddNamesThatAreNeverFetchedDoNotStopTheDownload) {
  const auto file = [](const std::string& path) {
    return json{{"type", "file"}, {"path", path}, {"size", 3}};
  };
  const auto directory = [](const std::string& path) {
    return json{{"type", "directory"}, {"path", path}};
  };
  // Root entries and folders outside the model folders, which the download does not take. Contrast
  // the refused root entries above.
  hub_.addListingEntries(key(), json::array({file("../evil.md"), file(std::string("a\0b.md", 6)),
                                             file("/tmp/evil.bin"), directory("../elsewhere"),
                                             directory("extras\\..\\..")}));
  hub_.addListingEntries(key("Encoder.mlmodelc"),
                         json::array({file("Encoder.mlmodelc\\..\\evil.bin")}));
  download();
  // The download still writes exactly the seven usual files, and nothing outside the store.
  EXPECT_EQ(filesUnder(store()), storeFilesAfterFullDownload());
  EXPECT_FALSE(fs::exists(temp_ / "evil.md"));
}

TEST_F(DownloadRepoTest, FoldersNestedWithoutEndAreRefused) {
  std::string deep = "Encoder.mlmodelc";
  // Forty levels of "d" under Encoder.mlmodelc would take 42 listings along this branch alone
  // (root, Encoder and forty more).
  for (int i = 0; i < 40; ++i) deep += "/d";
  fs::create_directories(hubRoot() / deep);
  testsupport::writeFile(hubRoot() / deep / "x.bin", "x");
  const auto error = downloadFailure();
  EXPECT_EQ(error.errorCase(), ErrorCase::downloadFailed);
  EXPECT_EQ(error.underlying()->domain(), "DownloadUtils");
  // At most 40 listings shows that the depth limit stopped the walk before it reached x.bin.
  EXPECT_LE(listingRequests().size(), 40u);
  EXPECT_EQ(filesUnder(store()), std::vector<std::string>{});
}

TEST_F(DownloadRepoTest, AFileIsNeverWrittenThroughALinkOutOfTheStore) {
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(repoFolder());
  // The Encoder folder's place in the store is a link to a folder outside it.
  fs::create_directory_symlink(outside, repoFolder() / "Encoder.mlmodelc");
  const auto error = downloadFailure();
  EXPECT_EQ(error.errorCase(), ErrorCase::downloadFailed);
  // The error names the first file that would have been written through the link.
  EXPECT_EQ(error.path(), "Encoder.mlmodelc/coremldata.bin");
  // The folder outside the store stays empty.
  EXPECT_EQ(filesUnder(outside), std::vector<std::string>{});
}

// The listed size limits a file, not the page of an error answer: the status decides.
TEST_F(DownloadRepoTest, AnErrorAnswerLongerThanTheFileIsReportedByItsStatus) {
  const std::string file = "Encoder.mlmodelc/coremldata.bin";  // listed with 200 bytes
  struct Case {
    int status;
    std::size_t pageBytes;
    ErrorCase errorCase;
  };
  const Case cases[] = {
      {429, 1000, ErrorCase::rateLimited},
      {503, 1000000, ErrorCase::rateLimited},
      {404, 1000, ErrorCase::downloadFailed},
      {500, 1000000, ErrorCase::downloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(store());
    hub_.reset();
    // An error page of pageBytes bytes, far more than the 200 bytes listed for the file.
    hub_.failFile(key(file), {c.status, std::nullopt, std::string(c.pageBytes, 'x'), "text/html"});
    const auto error = downloadFailure();
    EXPECT_EQ(error.errorCase(), c.errorCase);
    // Rate limits carry their status and a message. Other statuses carry the path and an
    // underlying HTTP error with the same code.
    if (c.errorCase == ErrorCase::rateLimited) {
      EXPECT_EQ(error.statusCode(), c.status);
      EXPECT_EQ(error.message(), "Rate limited while downloading " + file);
    } else {
      EXPECT_EQ(error.path(), file);
      ASSERT_TRUE(error.underlying());
      EXPECT_EQ(error.underlying()->domain(), "HTTP");
      EXPECT_EQ(error.underlying()->code(), c.status);
    }
    // Decoder.mlmodelc/coremldata.bin was fetched before the Encoder file failed, so only it
    // stays.
    EXPECT_EQ(filesUnder(store()),
              std::vector<std::string>{kFolder + "/Decoder.mlmodelc/coremldata.bin"});
  }
}

// A download killed mid-file leaves its temporary file; the next download into the folder
// clears such files away, and what it finishes has the mode any new file would have.
TEST_F(DownloadRepoTest, LeftoversOfAKilledDownloadGoAndFinishedFilesHaveTheOrdinaryMode) {
  // Temporary files of the download's naming: ".download-" followed by six characters, one at the
  // repository root and one in a nested folder.
  const std::vector<std::string> leftovers = {".download-Ab12Cd",
                                              "Preprocessor.mlmodelc/weights/.download-x9Y8z7"};
  for (const auto& leftover : leftovers) {
    fs::create_directories((repoFolder() / leftover).parent_path());
    testsupport::writeFile(repoFolder() / leftover, "half a file");
  }
  // Its suffix is not of that form, so it is kept.
  const std::string lookalike = ".download-notes.txt";  // not of the download's naming
  testsupport::writeFile(repoFolder() / lookalike, "mine");

  const mode_t previous = ::umask(027);
  download();
  ::umask(previous);

  auto expected = storeFilesAfterFullDownload();
  // The lookalike sorts first, because "." comes before the capitalised folder names.
  expected.insert(expected.begin(), kFolder + "/" + lookalike);
  EXPECT_EQ(filesUnder(store()), expected);
  for (const auto& path : kFetched) {
    SCOPED_TRACE(path);
    struct stat info {};
    ASSERT_EQ(::stat((repoFolder() / path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

TEST_F(DownloadRepoTest, ABodyThatIsShortLongOrCutLeavesNoFile) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* domain;
    const char* description;
  };
  const std::string encoder = key("Encoder.mlmodelc/coremldata.bin");
  // The Encoder file has 200 bytes. Listing it as 250 leaves the body short, and listing it as 150
  // makes the body run over.
  const Case cases[] = {
      {"listed larger than sent", [&] { hub_.setListedSize(encoder, 250); },
       "HuggingFaceDownloadError",
       "Failed to download Encoder.mlmodelc/coremldata.bin: Received 200 bytes where the listing "
       "gave 250."},
      {"listed smaller than sent", [&] { hub_.setListedSize(encoder, 150); },
       "HuggingFaceDownloadError",
       "Failed to download Encoder.mlmodelc/coremldata.bin: Received more than the 150 bytes the "
       "listing gave."},
      {"connection cut", [&] { hub_.breakFileAfter(encoder, 50); }, platform::kNetworkErrorDomain,
       "The network connection was lost."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    hub_.reset();
    c.fault();
    const auto error = downloadFailure<platform::Error>();
    EXPECT_EQ(error.domain(), c.domain);
    EXPECT_EQ(error.localizedDescription(), c.description);
    EXPECT_EQ(filesUnder(store()),
              std::vector<std::string>{kFolder + "/Decoder.mlmodelc/coremldata.bin"});

    // The next download fetches what is missing, from the failed file on.
    hub_.reset();
    hub_.clearRequests();
    download();
    // Decoder is present, so the first file requested is the one that failed.
    EXPECT_EQ(fileRequests().front(), "Encoder.mlmodelc/coremldata.bin");
    EXPECT_EQ(testsupport::readFile(repoFolder() / "Encoder.mlmodelc/coremldata.bin"),
              contentOf("Encoder.mlmodelc/coremldata.bin", 200));
  }
}

TEST_F(DownloadRepoTest, TheTimeoutIsOnSilenceNotOnASlowSteadyBody) {
  // A timeout of 0.75 seconds for this test.
  korvane::DownloadUtils::DownloadConfig::setDefaultConfigForTesting(
      korvane::DownloadUtils::DownloadConfig{0.75});
  const std::string encoder = key("Encoder.mlmodelc/coremldata.bin");
  // 200 bytes, 10 every 60 ms: well over a second in all.
  hub_.dripFile(encoder, 10, std::chrono::milliseconds(60));
  // The drip takes 20 chunks at 60 ms each, about 1.2 seconds in all. No gap comes near 0.75
  // seconds, so the download succeeds.
  download();
  EXPECT_EQ(testsupport::readFile(repoFolder() / "Encoder.mlmodelc/coremldata.bin"),
            contentOf("Encoder.mlmodelc/coremldata.bin", 200));

  fs::remove_all(store());
  hub_.reset();
  // After 50 bytes the body goes silent for longer than 0.75 seconds, which times the request out.
  hub_.stallFileAfter(encoder, 50);
  const auto error = downloadFailure<platform::Error>();
  EXPECT_EQ(error.localizedDescription(), "The request timed out.");
  // The timed-out file leaves nothing, and only the file fetched before it stays.
  EXPECT_EQ(filesUnder(store()),
            std::vector<std::string>{kFolder + "/Decoder.mlmodelc/coremldata.bin"});
}

}  // namespace
