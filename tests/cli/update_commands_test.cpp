/*
 * Runs the built engine as a child process and judges the settings and check-updates commands by
 * exit status, exact output and the settings file left behind. The fixtures steer the child
 * through environment variables set in this process: a temporary HOME keeps the settings private,
 * and a derived fixture adds a local HTTPS feed with its CA file. Those variables must therefore
 * be in place before the engine starts. The last test works in the real home of the test user
 * instead, because it checks who owns the files, and puts back what it found there.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/https_test_server.h"
#include "cli/settings.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::cliPath;
using test::CommandResult;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// The engine adds this after the settings only while checks are off, and the leading line end
// makes the blank line between them. Output with checks on must end without it.
constexpr const char* kHintLines =
    "\n"
    "Automatic update checks are off, so Tolvane makes no\n"
    "network connection unless you run `check-updates` yourself.\n"
    "Turn them on with:  tolvane-cli settings --check-for-updates on\n";

// Every run of the engine in these tests finds its settings under a private home.
class EngineSettings : public testing::Test {
protected:
    // The child inherits this environment. Variables left over from the caller are cleared because
    // they could lead the engine to another settings file than the one under the temporary home,
    // as the SUDO_ ones do in the last test.
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        for (const char* name :
             {"XDG_CONFIG_HOME", "SUDO_UID", "SUDO_GID", "SUDO_USER", "TOLVANE_CONTROL_DIR"})
            ::unsetenv(name);
    }
    // The words are taken by value so that the engine's path can be put in front: {"settings"}
    // runs the path followed by settings, and an empty list runs the engine with no arguments.
    CommandResult engine(std::vector<std::string> words, const std::vector<std::string>& environment = {}) {
        words.insert(words.begin(), cliPath());
        return runCommand(words, {}, environment);
    }
    // Only works out the path and creates nothing, so tests can use it to show that a file is
    // absent.
    std::filesystem::path settingsFile() const { return home / ".config" / "tolvane" / "settings.txt"; }
    // Creates the missing parent folders as well, so a test that expects no .config folder must
    // not call this first.
    void writeSettings(const std::string& text) {
        std::filesystem::create_directories(settingsFile().parent_path());
        writeFile(settingsFile(), text);
    }
    TempDir home;
};

TEST_F(EngineSettings, WithoutAFileShowsDefaultsAndWritesNothing) {
    const CommandResult r = engine({"settings"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The path is shown even though no file exists there yet, and an empty date reads as "never".
    EXPECT_EQ(r.out, "check-for-updates : off\nlast-update-check : never\nfile              : " +
                         settingsFile().string() + "\n" + kHintLines);
    // Looks for the outer folder and not just the file, so creating empty folders while only
    // reading would fail too.
    EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(EngineSettings, TurnsChecksOnAndOff) {
    // The option is given twice and the last one wins, so checks end up on.
    CommandResult r = engine({"settings", "--check-for-updates", "off", "--check-for-updates", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "check-for-updates : on\nlast-update-check : never\nfile              : " +
                         settingsFile().string() + "\n");
    // The file stores true whichever word was typed, and a date that was never set is written as
    // an empty value, with the space after the equals sign kept.
    EXPECT_NE(readFile(settingsFile()).find("\ncheck-for-updates = true\nlast-update-check = \n"),
              std::string::npos);

    // Starts from a file with a date, because changing the switch has to keep the other setting as
    // it was.
    writeSettings("check-for-updates = on\nlast-update-check = 2024-02-03\n");
    for (const char* value : {"no", "false", "off"}) {
        r = engine({"settings", "--check-for-updates", value});
        EXPECT_EQ(r.status, 0) << value;
        EXPECT_EQ(
            r.out,
            std::string("check-for-updates : off\nlast-update-check : 2024-02-03\nfile              : ") +
                settingsFile().string() + "\n" + kHintLines)
            << value;
    }
    for (const char* value : {"yes", "true", "on"}) {
        // Checks are switched off first so that each word has to turn them on by itself and cannot
        // pass on the state left by the word before.
        engine({"settings", "--check-for-updates", "off"});
        engine({"settings", "--check-for-updates", value});
        EXPECT_TRUE(loadSettings(settingsFile()).checkForUpdates) << value;
        EXPECT_EQ(loadSettings(settingsFile()).lastUpdateCheck, "2024-02-03") << value;
    }
}

// The words are matched exactly, so "On" and "1" are refused. In the last case a valid change
// comes before the stray word, and it must not be saved either: all words are read before anything
// is written.
TEST_F(EngineSettings, RefusesBadWordsAndKeepsTheFile) {
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--check-for-updates", "On"}, "--check-for-updates expects on or off"},
        {{"--check-for-updates", "1"}, "--check-for-updates expects on or off"},
        {{"--check-for-updates"}, "missing value for --check-for-updates"},
        {{"--verbose"}, "unknown argument: --verbose"},
        {{"--check-for-updates", "on", "extra"}, "unknown argument: extra"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"settings"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const CommandResult r = engine(words);
        EXPECT_EQ(r.status, 2) << c.message;
        // The line end belongs to the search, so a message with something added after it does not
        // match.
        EXPECT_NE(r.err.find(std::string("ERROR ") + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_FALSE(std::filesystem::exists(settingsFile())) << c.message;
    }
}

TEST_F(EngineSettings, PorcelainWritesOneSettingsEventAndNoResult) {
    // The file says "yes", which must come out as the JSON value true, and its last line is
    // malformed on purpose.
    writeSettings("check-for-updates = yes\nlast-update-check = 2024-02-03\nbroken line\n");
    const CommandResult r = engine({"--porcelain", "settings"});
    EXPECT_EQ(r.status, 0);
    // The path is pasted in without JSON escaping, so the comparison holds only while the
    // temporary folder's name has no quote or backslash.
    EXPECT_EQ(
        r.out,
        "{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"2.5.1\",\"protocol\":1}\n"
        "{\"e\":\"settings\",\"check_for_updates\":true,\"last_update_check\":\"2024-02-03\",\"path\":\"" +
            settingsFile().string() + "\"}\n{\"e\":\"done\",\"exit_code\":0}\n");
    EXPECT_EQ(r.err, "");  // the load problem is not reported here
}

TEST_F(EngineSettings, WarnsAboutADamagedFileAndStillUsesIt) {
    writeSettings("hello\ncheck-for-updates = on\n");
    const CommandResult r = engine({"settings"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("WARN  Settings file has a line that is not `key = value`.\n"), std::string::npos)
        << r.err;
    // The first 24 characters are the 22 of "check-for-updates : on", its line end and the first
    // letter of the next line. The malformed line before the setting therefore did not stop the
    // reading.
    EXPECT_EQ(r.out.substr(0, 24), "check-for-updates : on\nl");
}

class CheckUpdatesCommand : public EngineSettings {
protected:
    void SetUp() override {
        // This override replaces the base version, so the base has to be called by hand; without
        // it the engine would use the HOME of whoever runs the tests.
        EngineSettings::SetUp();
        ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
        server.serve("current.json", "{\"product\":\"Tolvane\",\"version\":\"2.5.1\"}");
        server.serve(
            "newer.json",
            "{\"product\":\"Tolvane\",\"version\":\"2.6.0\",\"released\":\"2030-05-01\",\"summary\":"
            "\"Safer repairs.\",\"releases_url\":\"https://example.invalid/notes\",\"critical\":true}");
        // Has no optional fields, to show that their lines and the blank lines around them
        // disappear from the output.
        server.serve("bare.json", "{\"product\":\"Tolvane\",\"version\":\"3\"}");
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    test::HttpsTestServer server;
};

// A check that fails is still a command that worked: the 404 and redirect cases explain themselves
// on standard output and exit with 0. The opening sentence about archive integrity appears only
// for the feed marked critical.
TEST_F(CheckUpdatesCommand, PrintsWhatTheFeedSays) {
    const struct {
        const char* path;
        const char* out;
    } cases[] = {
        {"/current.json", "Tolvane 2.5.1 is the current version.\n"},
        {"/newer.json",
         "An update is available that affects archive integrity.\n\nInstalled: 2.5.1\nAvailable: 2.6.0  "
         "(released "
         "2030-05-01)\n\nSafer repairs.\n\nhttps://example.invalid/notes\n"},
        {"/bare.json", "Installed: 2.5.1\nAvailable: 3\n"},
        {"/missing", "Could not check for updates.\nThe update service returned status 404.\n"},
        {"/hop1",
         "Could not check for updates.\nCould not contact the update service. If this computer is offline "
         "that is "
         "expected, and nothing is wrong with your archives.\n"},
    };
    for (const auto& c : cases) {
        const CommandResult r = engine({"check-updates", "--url", server.url(c.path)});
        EXPECT_EQ(r.status, 0) << c.path << r.err;
        EXPECT_EQ(r.out, c.out) << c.path;
    }
    // The later --url wins; the settings file is neither read nor written.
    const CommandResult r =
        engine({"check-updates", "--url", server.url("/missing"), "--url", server.url("/current.json")});
    EXPECT_EQ(r.out, "Tolvane 2.5.1 is the current version.\n");
    EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(CheckUpdatesCommand, PorcelainWritesOneUpdateCheckEvent) {
    CommandResult r = engine({"--porcelain", "check-updates", "--url", server.url("/newer.json")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"2.5.1\",\"protocol\":1}\n"
        "{\"e\":\"update-check\",\"status\":\"update-available\",\"current_version\":\"2.5.1\","
        "\"latest_version\":\"2.6.0\",\"released\":\"2030-05-01\",\"critical\":true,\"summary\":\"Safer "
        "repairs.\",\"releases_url\":\"https://example.invalid/notes\",\"detail\":\"\"}\n"
        "{\"e\":\"done\",\"exit_code\":0}\n");
    // The switch is also accepted after the command. A failed check still yields the full event,
    // with empty strings for the unknown fields and the reason in "detail".
    r = engine({"check-updates", "--porcelain", "--url", server.url("/missing")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("{\"e\":\"update-check\",\"status\":\"unavailable\",\"current_version\":\"2.5.1\","
                         "\"latest_version\":\"\",\"released\":\"\",\"critical\":false,\"summary\":\"\","
                         "\"releases_url\":\"\",\"detail\":\"The update service returned status 404.\"}\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"result\""), std::string::npos);
}

TEST_F(CheckUpdatesCommand, PlainHttpIsRefusedBeforeAnyConnection) {
    // A listener that must never see a connection.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket has to listen, because the system then completes and queues connections by
    // itself. One made by the engine would still be waiting here after the engine has exited.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/updates.json";

    const CommandResult r = engine({"check-updates", "--url", url});
    // A refused address is a usage error with status 2, unlike a check that was tried and failed,
    // which exits with 0.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ERROR update manifest URL must be https\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The listener is non-blocking, so with nobody queued accept returns -1 at once and does not
    // hang the test.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the engine connected";
    ::close(listener);
}

// An option is known only to its own command: the switch that settings accepts is an unknown
// argument here.
TEST_F(CheckUpdatesCommand, RefusesBadWords) {
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"check-updates", "--url"}, "missing value for --url"},
        {{"check-updates", "--check-for-updates", "on"}, "unknown argument: --check-for-updates"},
    };
    for (const auto& c : cases) {
        const CommandResult r = engine(c.words);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(std::string("ERROR ") + c.message + "\n"), std::string::npos) << r.err;
    }
}

// The daily check runs after a successful command on a terminal; its date is
// recorded before the network is asked, which in this build never answers.
TEST_F(EngineSettings, DailyCheckRunsOnlyAfterSuccessOnATerminal) {
    // Checks are on and the date is long past, so a check is due in every case below and only the
    // choice of command decides whether it runs.
    const std::string stale = "check-for-updates = on\nlast-update-check = 2001-01-01\n";
    const struct {
        std::vector<std::string> words;
        bool checks;
    } cases[] = {
        {{"help"}, true},
        {{"--porcelain", "help"}, false},
        {{"no-such-command"}, false},
        {{"settings"}, false},
        {{"check-updates", "--url", "https://127.0.0.1:1/updates.json"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // Written anew for each case, since a check would leave today's date behind and hide
        // whether the next command runs one.
        writeSettings(stale);
        const CommandResult r = engine(c.words);
        // The recorded date is the evidence used here, because a check that gets no answer prints
        // nothing. Listing the settings or checking explicitly must not count as the daily check,
        // even on success.
        const std::string expectedDate = c.checks ? todayUtcDate() : "2001-01-01";
        EXPECT_EQ(loadSettings(settingsFile()).lastUpdateCheck, expectedDate)
            << (c.words.empty() ? "(no words)" : c.words[0]);
        if (c.checks) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.find("Update available"), std::string::npos);
        }
    }
    // With checks off, even the command that ran a check above must leave the old date alone.
    writeSettings("check-for-updates = off\nlast-update-check = 2001-01-01\n");
    engine({"help"});
    EXPECT_EQ(loadSettings(settingsFile()).lastUpdateCheck, "2001-01-01");
}

// As root through sudo: the caller's own settings file, created as the caller.
TEST(ElevatedSettings, BelongToTheInvokingUser) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act for the test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::filesystem::path config = std::filesystem::path(pw->pw_dir) / ".config";
    const std::filesystem::path folder = config / "tolvane";
    const std::filesystem::path file = folder / "settings.txt";
    ASSERT_TRUE(std::filesystem::is_directory(pw->pw_dir));
    // Remembers which parts existed beforehand, so that the end of the test removes only what it
    // caused to be created.
    const bool hadConfig = std::filesystem::exists(config);
    const bool hadFolder = std::filesystem::exists(folder);
    const bool hadFile = std::filesystem::exists(file);
    const std::string previous = hadFile ? readFile(file) : "";
    for (const char* name : {"XDG_CONFIG_HOME", "SUDO_UID", "SUDO_GID", "SUDO_USER"}) ::unsetenv(name);

    // Imitates what sudo sets for the command it runs. The values go to the child alone, so this
    // process stays plain root.
    const std::vector<std::string> sudoEnvironment{
        "SUDO_UID=" + std::to_string(uid), "SUDO_GID=" + std::to_string(gid), "SUDO_USER=tolvane-test"};
    const CommandResult r =
        runCommand({cliPath(), "settings", "--check-for-updates", "on"}, {}, sudoEnvironment);
    EXPECT_EQ(r.status, 0) << r.err;
    // The engine, although root, has to find the home of the user named by these variables and not
    // root's own.
    EXPECT_NE(r.out.find("file              : " + file.string() + "\n"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    // The daily check after an elevated command records its date in the same file.
    const CommandResult help = runCommand({cliPath(), "help"}, {}, sudoEnvironment);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(loadSettings(file).lastUpdateCheck, todayUtcDate());
    // The file has been written a second time by a root process, so its owner is checked again: it
    // must not have passed to root.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    // Leave the test user's home as it was.
    std::error_code ec;
    if (hadFile) {
        writeFile(file, previous);
    } else {
        // The error code overload keeps a failed removal from throwing. The order runs from the
        // file outwards, because a folder can be removed only once it is empty; one that holds
        // anything else stays.
        std::filesystem::remove(file, ec);
        if (!hadFolder) std::filesystem::remove(folder, ec);  // only when empty
        if (!hadConfig) std::filesystem::remove(config, ec);
    }
}

}  // namespace
}  // namespace tvn
