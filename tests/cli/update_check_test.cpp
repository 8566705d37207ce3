/*
 * Checks the update check from the inside out: version comparison and manifest parsing on literal
 * text, then HTTPS requests, then the daily check that joins them with a settings file. The
 * network cases talk to a local HTTPS server whose private CA is named through SSL_CERT_FILE, so
 * that variable has to be set before a request that should succeed. A bad feed or a failed
 * transfer comes back as a status with a message, while an address that is not https throws. The
 * daily check turns both into silence and still records its date.
 */
#include "cli/update_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "cli/https.h"
#include "cli/https_test_server.h"
#include "cli/settings.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::HttpsTestServer;
using test::TempDir;

// This text is not reserved for a missing network: the tests below also expect it after too many
// redirects and for a certificate that cannot be verified.
constexpr const char* kOffline =
    "Could not contact the update service. If this computer is offline that is expected, and nothing is "
    "wrong "
    "with your archives.";

// The extra text is pasted unescaped before the closing brace, so it has to bring its own leading
// comma: feed("3.0", ",\"critical\":true") ends in "3.0","critical":true}.
std::string feed(const std::string& version, const std::string& extra = "") {
    return "{\"product\": \"Tolvane\", \"version\": \"" + version + "\"" + extra + "}";
}

TEST(CompareVersions, ReadsFourDottedNumbers) {
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"2.5.1", "2.5.1", 0},
        {"2.6", "2.5.1", 1},
        {"2.4.9", "2.5.1", -1},
        {"2.5", "2.5.0.0", 0},
        {"2.10", "2.9", 1},
        {"2.5.1-beta", "2.5.1", 0},
        {"beta", "0", 0},
        {"v3", "2.5.1", -1},
        {"1.2.3.4.5", "1.2.3.4.9", 0},
        {"1.2.3.5", "1.2.3.4", 1},
        {"", "0.0.0.0", 0},
        {"2..1", "2.0.1", 0},
        {"010.1", "10.1", 0},
        {"99999999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign exactly, so a result has to be -1, 0 or 1 and not
        // just negative or positive.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// The product is judged before the version, so text that is not JSON gets the product message. The
// name must match in full: "Tolvane Pro" is refused. An unquoted 9 counts as no version at all,
// and an older version such as 2.4.9 is up to date yet still reported as the latest.
TEST(UpdateManifest, ReadsTheFeedAsText) {
    const struct {
        std::string text;
        UpdateStatus status;
        const char* latest;
        const char* message;
    } cases[] = {
        {feed("2.5.1"), UpdateStatus::upToDate, "2.5.1", ""},
        {feed("2.6"), UpdateStatus::updateAvailable, "2.6", ""},
        {feed("2.4.9"), UpdateStatus::upToDate, "2.4.9", ""},
        {"{\"product\":\"Tolvane Pro\",\"version\":\"9\"}", UpdateStatus::checkFailed, "",
         "The update manifest did not look like an Tolvane manifest."},
        {"{\"version\":\"9\"}", UpdateStatus::checkFailed, "",
         "The update manifest did not look like an Tolvane manifest."},
        {"{\"product\":\"Tolvane\"}", UpdateStatus::checkFailed, "",
         "The update manifest did not contain a version."},
        {"{\"product\":\"Tolvane\",\"version\":9}", UpdateStatus::checkFailed, "",
         "The update manifest did not contain a version."},
        {"not json at all", UpdateStatus::checkFailed, "",
         "The update manifest did not look like an Tolvane manifest."},
    };
    for (const auto& c : cases) {
        const UpdateCheckResult r = parseUpdateManifest(c.text, "2.5.1");
        EXPECT_EQ(r.checkStatus, c.status) << c.text;
        EXPECT_EQ(r.latestVersion, c.latest) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
        // The installed version is filled in even when the manifest is refused, so a caller can
        // show it in every case.
        EXPECT_EQ(r.currentVersion, "2.5.1");
    }
}

// The value must be the bare word true with at most one space between it and the colon; two spaces
// or quotes make it false. A space before the colon does no harm.
TEST(UpdateManifest, CriticalNeedsTrueRightAfterTheColon) {
    const struct {
        const char* critical;
        bool expected;
    } cases[] = {
        {",\"critical\":true", true},
        {",\"critical\": true", true},
        {",\"critical\":  true", false},
        {",\"critical\":\"true\"", false},
        {",\"critical\":false", false},
        {",\"critical\" :true", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUpdateManifest(feed("3.0", c.critical), "2.5.1").critical, c.expected) << c.critical;
}

TEST(UpdateManifest, StringFieldsKeepEscapesAsTheFeedDefines) {
    const std::string text =
        "{\"product\":\"Tolvane\",\"version\":\"3.0\",\"released\":\"2030-01-02\","
        "\"summary\":\"Line one\\nTab\\there \\\"quoted\\\" caf\\u00e9 back\\\\slash\","
        "\"releases_url\" :  \"https://example.invalid/notes\"}";
    const UpdateCheckResult r = parseUpdateManifest(text, "2.5.1");
    EXPECT_EQ(r.checkStatus, UpdateStatus::updateAvailable);
    EXPECT_EQ(r.released, "2030-01-02");
    EXPECT_EQ(r.summary, "Line one\nTab\there \"quoted\" cafu00e9 back\\slash");
    EXPECT_EQ(r.releasesUrl, "https://example.invalid/notes");

    // The first occurrence of a key wins, even inside another value.
    const UpdateCheckResult nested = parseUpdateManifest(
        "{\"note\":\"see \\\"version\\\": \\\"1.0\",\"product\":\"Tolvane\",\"version\":\"9.0\"}", "2.5.1");
    // In the raw text the inner name is followed by a backslash and then its quote, so "version"
    // between two bare quotes first appears at the real key.
    EXPECT_EQ(nested.latestVersion, "9.0");
}

TEST(HttpsRequest, RefusesAnythingButHttps) {
    for (const char* url : {"http://127.0.0.1/x", "HTTPS://host/x", "ftp://host", "", "https:/host"}) {
        try {
            httpsRequest(url, HttpRequestOptions{});
            // Reaching this line means nothing was thrown. The failure is recorded without leaving
            // the loop, so the remaining addresses are still tried.
            ADD_FAILURE() << url;
        } catch (const ToolError& error) {
            EXPECT_STREQ(error.what(), "request URL must be https") << url;
        }
        // The exception passes through the update check as well and is not turned into
        // checkFailed, so a caller has to be ready to catch it.
        EXPECT_THROW(checkForUpdates(url), ToolError) << url;
    }
    for (const char* url : {"https://", "https:///updates.json", "https://:443/x"}) {
        const HttpResponse r = httpsRequest(url, HttpRequestOptions{});
        EXPECT_EQ(r.outcome, HttpOutcome::badAddress) << url;
        EXPECT_EQ(r.host, "") << url;
    }
}

// Each test gets its own fixture object and so its own server, which means that the request log
// starts afresh and a feed added by one test is not seen by another.
class LocalFeed : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
        server.serve("current.json", feed("2.5.1"));
        server.serve("newer.json",
                     feed("2.6",
                          ",\"released\":\"2030-05-01\",\"summary\":\"Faster.\",\"releases_url\":"
                          "\"https://example.invalid/r\",\"critical\": true"));
        server.serve("older.json", feed("2.4.9"));
        server.serve("other-product.json", "{\"product\":\"Other\",\"version\":\"9.9\"}");
        server.serve("no-product.json", "{\"version\":\"9.9\"}");
        server.serve("no-version.json", "{\"product\":\"Tolvane\"}");
        // The padding alone is 70,000 bytes, which is more than the check accepts. The version 9.0
        // in front of it must not be reported, since an oversized answer is refused as a whole.
        server.serve("large.json", feed("9.0", ",\"pad\":\"" + std::string(70000, 'x') + "\""));
        server.serve("empty.json", "");
    }
    // The variable belongs to the whole process, so it is cleared here lest later tests look for
    // the CA file of a server that is gone.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    HttpsTestServer server;
};

// The redirect paths are not registered in SetUp; the test server answers them by itself. An empty
// answer has a message of its own and does not reach the manifest's product test.
TEST_F(LocalFeed, EveryFeedCaseGivesItsStatusAndText) {
    const struct {
        const char* path;
        UpdateStatus status;
        const char* latest;
        const char* message;
    } cases[] = {
        {"/current.json", UpdateStatus::upToDate, "2.5.1", ""},
        {"/newer.json", UpdateStatus::updateAvailable, "2.6", ""},
        {"/older.json", UpdateStatus::upToDate, "2.4.9", ""},
        {"/other-product.json", UpdateStatus::checkFailed, "",
         "The update manifest did not look like an Tolvane manifest."},
        {"/no-product.json", UpdateStatus::checkFailed, "",
         "The update manifest did not look like an Tolvane manifest."},
        {"/no-version.json", UpdateStatus::checkFailed, "", "The update manifest did not contain a version."},
        {"/large.json", UpdateStatus::checkFailed, "", "The update manifest was unexpectedly large."},
        {"/to-http", UpdateStatus::checkFailed, "", "Could not interpret the update address."},
        {"/hop1", UpdateStatus::checkFailed, "", kOffline},  // four redirects in a row
        {"/hop2", UpdateStatus::upToDate, "2.5.1", ""},      // three are allowed
        {"/missing", UpdateStatus::checkFailed, "", "The update service returned status 404."},
        {"/empty.json", UpdateStatus::checkFailed, "", "The update service returned nothing."},
    };
    for (const auto& c : cases) {
        const UpdateCheckResult r = checkForUpdates(server.url(c.path));
        EXPECT_EQ(r.checkStatus, c.status) << c.path << ": " << r.message;
        EXPECT_EQ(r.latestVersion, c.latest) << c.path;
        EXPECT_EQ(r.message, c.message) << c.path;
        EXPECT_EQ(r.currentVersion, "2.5.1") << c.path;
    }
    // The table compares only status, version and message, so the optional fields are checked here
    // on the one feed that carries them all.
    const UpdateCheckResult newer = checkForUpdates(server.url("/newer.json"));
    EXPECT_TRUE(newer.critical);
    EXPECT_EQ(newer.released, "2030-05-01");
    EXPECT_EQ(newer.summary, "Faster.");
    EXPECT_EQ(newer.releasesUrl, "https://example.invalid/r");
}

TEST_F(LocalFeed, CertificateAndHostNameAreAlwaysVerified) {
    // Without the private CA the server is a stranger.
    ::unsetenv("SSL_CERT_FILE");
    // Clearing the variable halfway through has an effect because the trusted certificates are
    // looked up again for a request, not kept from an earlier one.
    EXPECT_EQ(checkForUpdates(server.url("/current.json")).message, kOffline);
    // With it, a name the certificate does not carry is still refused.
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    // Server and port stay the same and only the host in the address changes, so the name is the
    // one thing left that can make the transfer fail.
    const HttpResponse wrongName = httpsRequest(server.url("/current.json", "localhost"),
                                                HttpRequestOptions{"GET", "", "", 65536, 5000, 5000, 5000});
    EXPECT_EQ(wrongName.outcome, HttpOutcome::transferFailed) << wrongName.error;
    EXPECT_EQ(wrongName.host, "localhost");
    EXPECT_NE(wrongName.error, "");
    // The same feed under its proper name works again, which shows that the refusal above came
    // neither from the server nor from the restored variable.
    EXPECT_EQ(checkForUpdates(server.url("/current.json")).checkStatus, UpdateStatus::upToDate);
}

TEST_F(LocalFeed, RequestHonoursMethodBodyTypeAndLimit) {
    HttpRequestOptions post{"POST", "a=1&b=2", "application/x-www-form-urlencoded", 1000, 5000, 5000, 5000};
    const HttpResponse echoed = httpsRequest(server.url("/echo"), post);
    EXPECT_EQ(echoed.outcome, HttpOutcome::ok) << echoed.error;
    EXPECT_EQ(echoed.httpStatus, 200);
    // The server answers with the content type, a bar and the body it received, so one comparison
    // proves that both were sent unchanged.
    EXPECT_EQ(echoed.body, "application/x-www-form-urlencoded|a=1&b=2");
    EXPECT_EQ(echoed.host, "127.0.0.1");

    const std::string body = feed("2.5.1");
    // The limit is inclusive. This feed is 42 bytes long, so a limit of 42 lets it through and 41
    // refuses it, with the body left empty and not cut short.
    HttpRequestOptions get{"GET", "", "", body.size(), 5000, 5000, 5000};
    const HttpResponse exact = httpsRequest(server.url("/current.json"), get);
    EXPECT_EQ(exact.outcome, HttpOutcome::ok);
    EXPECT_EQ(exact.body, body);
    get.responseLimit = body.size() - 1;
    const HttpResponse over = httpsRequest(server.url("/current.json"), get);
    EXPECT_EQ(over.outcome, HttpOutcome::tooLarge);
    EXPECT_EQ(over.body, "");
}

TEST(HttpsRequest, ClosedPortIsUnreachable) {
    // Bind a loopback port, then close it: nothing listens there any more.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the system to pick a free one at bind; getsockname then writes
    // the chosen port back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(s);
    const UpdateCheckResult r =
        checkForUpdates("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/updates.json");
    EXPECT_EQ(r.checkStatus, UpdateStatus::checkFailed);
    // A refused connection names the host, without its port, and does not use the general offline
    // text.
    EXPECT_EQ(r.message, "Could not reach 127.0.0.1.");
}

TEST_F(LocalFeed, DailyCheckRecordsTheDateFirstAndPrintsOnlyAnUpdate) {
    TempDir dir;
    const auto file = dir / "settings.txt";
    // A check is due only when checks are on and the recorded date is not today, so the date is
    // set far in the past.
    Settings on;
    on.checkForUpdates = true;
    on.lastUpdateCheck = "2001-01-01";

    saveSettings(on, file);
    std::ostringstream out;
    runDailyUpdateCheck(out, server.url("/newer.json"), file);
    // The notice carries the version, the address and the critical remark; the feed's release date
    // and summary are left out.
    EXPECT_EQ(out.str(),
              "\nUpdate available (affects archive integrity): 2.6\nhttps://example.invalid/r\n"
              "Nothing was downloaded. Run `settings --check-for-updates off` to stop checking.\n");
    EXPECT_EQ(loadSettings(file).lastUpdateCheck, todayUtcDate());

    // Once a day: a second run the same day asks nobody.
    const std::size_t asked = server.requests().size();
    // The feed still offers 2.6, so the empty output and the unchanged request count can only come
    // from the date recorded by the first run.
    std::ostringstream again;
    runDailyUpdateCheck(again, server.url("/newer.json"), file);
    EXPECT_EQ(again.str(), "");
    EXPECT_EQ(server.requests().size(), asked);

    // Up to date, or failing: silent, but the date is recorded all the same.
    for (const std::string& url : {server.url("/current.json"), server.url("/missing"),
                                   std::string("https://127.0.0.1:1/updates.json")}) {
        // Each round needs the old date back. Otherwise the date from the round before would
        // suppress the check, and the silence would prove nothing.
        saveSettings(on, file);
        std::ostringstream quiet;
        runDailyUpdateCheck(quiet, url, file);
        EXPECT_EQ(quiet.str(), "") << url;
        EXPECT_EQ(loadSettings(file).lastUpdateCheck, todayUtcDate()) << url;
    }

    // A plain update (not critical, no address) has the shorter notice.
    server.serve("plain.json", feed("2.7"));
    saveSettings(on, file);
    std::ostringstream plain;
    runDailyUpdateCheck(plain, server.url("/plain.json"), file);
    EXPECT_EQ(
        plain.str(),
        "\nUpdate available: 2.7\nNothing was downloaded. Run `settings --check-for-updates off` to stop "
        "checking.\n");

    // Checks off: nothing asked, nothing written.
    Settings off;
    off.lastUpdateCheck = "2001-01-01";
    saveSettings(off, file);
    const std::size_t before = server.requests().size();
    std::ostringstream none;
    runDailyUpdateCheck(none, server.url("/newer.json"), file);
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(loadSettings(file).lastUpdateCheck, "2001-01-01");
}

TEST(DailyUpdateCheck, SwallowsEveryFailure) {
    TempDir dir;
    // The settings cannot be saved (a folder holds the name): no check, no error.
    const auto file = dir / "settings.txt";
    Settings on;
    on.checkForUpdates = true;
    saveSettings(on, file);
    // Saving goes through this neighbouring name, which a folder now occupies. The entry inside
    // keeps the folder from being empty, so it cannot be removed or replaced as an empty one
    // could.
    std::filesystem::create_directories(dir / "settings.txt.partial" / "x");
    std::ostringstream out;
    EXPECT_NO_THROW(runDailyUpdateCheck(out, "http://not-https.invalid/", file));
    EXPECT_EQ(out.str(), "");
    std::filesystem::remove_all(dir / "settings.txt.partial");
    // A plain-HTTP address is refused inside the check and swallowed too.
    EXPECT_NO_THROW(runDailyUpdateCheck(out, "http://not-https.invalid/", file));
    EXPECT_EQ(out.str(), "");
    // The date was saved although the address was refused, so it is recorded before the address is
    // looked at, and a bad address is not retried all day.
    EXPECT_EQ(loadSettings(file).lastUpdateCheck, todayUtcDate());
}

}  // namespace
}  // namespace tvn
