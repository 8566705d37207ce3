/*
 * Checks how the settings file is loaded and saved, when the daily update check is due, and how a
 * root process started through sudo takes on the caller's rights. In these cases a load reports
 * trouble in loadError and still returns settings, while a save throws ToolError. A save first
 * writes a neighbour with the suffix .partial and then renames it, so several tests block one of
 * the two names and look at what is left. The two tests that need root run their case in a fresh
 * child process and judge it by exit code and error output.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Expected when a line that is neither blank nor a comment has no equals sign. A line such as `=
// orphan value` has one, so it is ignored without an error.
constexpr const char* kNotKeyValue = "Settings file has a line that is not `key = value`.";

TEST(SettingsFile, ReadsTheGrammar) {
    // In these rows keys match in either case, spaces around key and value are trimmed, and true,
    // yes, on and 1 switch the check on. Other words, such as `enabled`, leave it off without an
    // error. A damaged line sets the error but does not stop the lines after it from being read.
    const struct {
        const char* text;
        bool checkForUpdates;
        const char* lastUpdateCheck;
        bool damaged;
    } cases[] = {
        {"", false, "", false},
        {"check-for-updates = true\nlast-update-check = 2024-05-06\n", true, "2024-05-06", false},
        {"Check-For-Updates = YES\n", true, "", false},
        {"check-for-updates=on", true, "", false},
        {"check-for-updates = 1\n", true, "", false},
        {"check-for-updates = true # keep\n", false, "", false},  // the hash is part of the value
        {"check-for-updates = enabled\n", false, "", false},
        {"check-for-updates = true\ncheck-for-updates = false\n", false, "", false},  // the later one wins
        {"# check-for-updates = true\n", false, "", false},
        {"   # indented comment\n\n\t\n", false, "", false},
        {"hello\ncheck-for-updates = on\n", true, "", true},  // other lines still apply
        {"check-for-updates = on\nhello\nlast-update-check = x\n", true, "x", true},
        {"check-for-updates = true\r\nlast-update-check = 2024-01-02\r\n", true, "2024-01-02", false},
        {"LAST-UPDATE-CHECK =  Tuesday Week \n", false, "Tuesday Week", false},  // case kept
        {"last-update-check =\n", false, "", false},
        {"colour = blue\n= orphan value\n", false, "", false},  // unknown keys are ignored
        {"last-update-check = a=b\n", false, "a=b", false},     // split at the first '='
    };
    TempDir dir;
    const auto file = dir / "settings.txt";
    for (const auto& c : cases) {
        // The same file is overwritten for each case, so a value kept from an earlier load would
        // show up as a mismatch.
        writeFile(file, c.text);
        const Settings s = loadSettings(file);
        EXPECT_EQ(s.checkForUpdates, c.checkForUpdates) << c.text;
        EXPECT_EQ(s.lastUpdateCheck, c.lastUpdateCheck) << c.text;
        EXPECT_EQ(s.loadError, c.damaged ? kNotKeyValue : "") << c.text;
    }
}

TEST(SettingsFile, MissingFileGivesDefaultsWithoutError) {
    TempDir dir;
    // The parent folder is missing as well. A load must treat this as the normal state before the
    // first save: defaults, no error, and no folder created on the way.
    const Settings s = loadSettings(dir / "none" / "settings.txt");
    EXPECT_FALSE(s.checkForUpdates);
    EXPECT_EQ(s.lastUpdateCheck, "");
    EXPECT_EQ(s.loadError, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST(SettingsFile, UnreadableKindsAreReportedNotFollowed) {
    TempDir dir;
    // A FIFO would block a plain open forever; a folder cannot be read as text.
    const auto fifo = dir / "fifo.txt";
    // Mode 0600 lets the owner read, so the refusal comes from the kind of file and not from its
    // permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.txt");
    for (const auto& file : {fifo, dir / "folder.txt"}) {
        const Settings s = loadSettings(file);
        EXPECT_EQ(s.loadError, "Settings file could not be opened: " + pathToUtf8(file));
        EXPECT_FALSE(s.checkForUpdates);
    }
}

TEST(SettingsFile, SavesTheEngineLayoutAndReadsItBack) {
    TempDir dir;
    // Neither parent folder exists yet, so the save has to create both.
    const auto file = dir / "deeper" / "tolvane" / "settings.txt";
    Settings s;
    s.checkForUpdates = true;
    s.lastUpdateCheck = "2025-03-04";
    saveSettings(s, file);
    // The whole file is compared byte for byte, including the explanatory header, so a change to
    // the wording written by saveSettings must be made here too.
    EXPECT_EQ(readFile(file),
              "# Tolvane settings\n"
              "#\n"
              "# check-for-updates: when true, Tolvane may contact\n"
              "#   https://updates.tolvane.invalid once a day to see whether a newer\n"
              "#   version exists. It never downloads or installs anything.\n"
              "#   Default false: with it off, the tool makes no network\n"
              "#   connection unless you run `check-updates` yourself.\n"
              "#\n"
              "# Delete this file to return to defaults.\n"
              "\n"
              "check-for-updates = true\n"
              "last-update-check = 2025-03-04\n");
    const Settings back = loadSettings(file);
    EXPECT_TRUE(back.checkForUpdates);
    EXPECT_EQ(back.lastUpdateCheck, "2025-03-04");
    EXPECT_EQ(back.loadError, "");
    // A finished save has renamed the partial file to its final name, so nothing may remain under
    // the old one.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));

    // Extra keys and comments are not kept; an empty date leaves nothing after "= ".
    writeFile(file, "# mine\ncolour = blue\ncheck-for-updates = yes\n");
    // Settings carries only the known values, and a save writes the file anew from them. That is
    // why the colour line and the comment vanish and `yes` comes back as `true`.
    Settings again = loadSettings(file);
    again.lastUpdateCheck.clear();
    saveSettings(again, file);
    const std::string text = readFile(file);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_EQ(text.find("# mine"), std::string::npos);
    EXPECT_NE(text.find("\ncheck-for-updates = true\nlast-update-check = \n"), std::string::npos);
}

TEST(SettingsFile, FailedSaveLeavesTheExistingFile) {
    TempDir dir;
    const auto file = dir / "settings.txt";
    const std::string before = "check-for-updates = true\nlast-update-check = 2020-01-01\n";
    writeFile(file, before);
    // Something that is not a file holds the partial name: the write step fails.
    std::filesystem::create_directories(dir / "settings.txt.partial" / "occupied");
    // Default settings have the update check off, unlike the text on disk, so an overwrite would
    // be noticed in the final comparison.
    Settings s;
    try {
        saveSettings(s, file);
        // Reached only if saveSettings returns normally. Without it, a save that wrongly succeeds
        // would skip the catch block and its check unnoticed.
        ADD_FAILURE() << "save succeeded";
    } catch (const ToolError& error) {
        // The message names the partial file, which shows that the write step failed and the
        // rename was not reached.
        EXPECT_EQ(std::string(error.what()),
                  "could not write settings to " + (dir / "settings.txt.partial").string());
    }
    EXPECT_EQ(readFile(file), before);
}

TEST(SettingsFile, FailedRenameRemovesThePartialFile) {
    TempDir dir;
    const auto file = dir / "settings.txt";
    // A rename cannot put a file in place of a folder. The partial name is free, so here the write
    // goes through and the last step fails.
    std::filesystem::create_directories(file / "occupied");  // a folder where the file belongs
    try {
        saveSettings(Settings{}, file);
        ADD_FAILURE() << "save succeeded";
    } catch (const ToolError& error) {
        // This message names the final file, unlike the one for a failed write.
        EXPECT_EQ(std::string(error.what()), "could not save settings to " + file.string());
    }
    EXPECT_TRUE(std::filesystem::exists(file / "occupied"));
    // The partial file had already been written when the rename failed, so the save has to delete
    // it before it throws.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.txt.partial"));
}

TEST(SettingsFile, NeverWritesThroughALinkAtThePartialName) {
    TempDir dir;
    const auto victim = dir / "victim";
    writeFile(victim, "precious\n");
    // A plain open for writing would follow this link and overwrite the victim file.
    std::filesystem::create_symlink(victim, dir / "settings.txt.partial");
    Settings s;
    s.checkForUpdates = true;
    saveSettings(s, dir / "settings.txt");
    EXPECT_EQ(readFile(victim), "precious\n");
    // The link does not make the save fail either: the settings arrive under the final name while
    // the victim keeps its bytes.
    EXPECT_TRUE(loadSettings(dir / "settings.txt").checkForUpdates);
}

TEST(SettingsFile, AutomaticCheckIsDueOncePerDay) {
    // A check is due in these rows when the setting is on and the last date differs from today.
    // The dates need not be valid: `garbage` differs from 2025-01-02, so that row is due, while
    // two empty dates give false.
    const struct {
        bool on;
        const char* last;
        const char* today;
        bool due;
    } cases[] = {
        {false, "", "2025-01-02", false},      {true, "2025-01-02", "2025-01-02", false},
        {true, "", "2025-01-02", true},        {true, "2025-01-01", "2025-01-02", true},
        {true, "garbage", "2025-01-02", true}, {true, "", "", false},
    };
    for (const auto& c : cases) {
        Settings s;
        s.checkForUpdates = c.on;
        s.lastUpdateCheck = c.last;
        EXPECT_EQ(shouldAutoCheckToday(s, c.today), c.due) << c.on << " " << c.last << " " << c.today;
    }
}

TEST(SettingsFile, TodayIsTheUtcDate) {
    const std::string today = todayUtcDate();
    EXPECT_TRUE(std::regex_match(today, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"))) << today;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Ten characters for a date such as 2025-01-02, plus the terminating zero.
    char expected[11];
    std::strftime(expected, sizeof expected, "%Y-%m-%d", &utc);
    // Around midnight the two readings may straddle the change of day.
    const std::string again = todayUtcDate();
    // If midnight falls between the first call and the clock reading, today holds the old day
    // while expected and again both hold the new one. If it falls after the clock reading, today
    // still matches.
    EXPECT_TRUE(today == expected || again == expected) << today << " " << expected;
}

// As root for a sudo caller, the file and the folders made for it belong to the
// caller, and nothing is written where the caller could not write.
TEST(SettingsFile, ElevatedSaveActsAsTheInvokingUser) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to save as the test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The folder is opened to mode 0755 so that the test user can pass through it to reach home.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto home = dir / "home";
    const auto rootOnly = dir / "root-only";
    std::filesystem::create_directories(home);
    // This folder stays with root, while home is handed to the test user just below. The
    // difference in ownership is what the two saves in the child depend on.
    std::filesystem::create_directories(rootOnly);
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    // The link sits in the caller's own home but leads to root's folder. A save done with root's
    // rights would go through it and succeed.
    std::filesystem::create_directory_symlink(rootOnly, home / "linked");
    // The invoking user is read once per process: a fresh copy of this program runs the case.
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    // This style starts the program again and runs the test from its top, so the child builds its
    // own folders before it enters the block. The expected text therefore leaves the start of the
    // path open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sudo variables are set inside the block, so they exist only in the child. The exit code
    // combines the three conditions, and the line on the error stream carries the ownership result
    // and the refusal for the pattern to match.
    EXPECT_EXIT(
        {
            ::setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
            ::setenv("SUDO_GID", std::to_string(gid).c_str(), 1);
            ::setenv("SUDO_USER", "tolvane-test", 1);
            Settings s;
            s.checkForUpdates = true;
            saveSettings(s, home / ".config" / "tolvane" / "settings.txt");
            struct stat file {};
            struct stat folder {};
            struct stat parent {};
            const bool owned = ::stat((home / ".config/tolvane/settings.txt").c_str(), &file) == 0 &&
                               ::stat((home / ".config/tolvane").c_str(), &folder) == 0 &&
                               ::stat((home / ".config").c_str(), &parent) == 0 && file.st_uid == uid &&
                               file.st_gid == gid && folder.st_uid == uid && parent.st_uid == uid;
            std::string refused;
            try {
                // Must throw: with the caller's rights the partial file cannot be created behind
                // the link. An empty refused string would fail the pattern.
                saveSettings(s, home / "linked" / "settings.txt");
            } catch (const ToolError& error) {
                refused = error.what();
            }
            std::fprintf(stderr, "owned=%d refused=%s\n", owned ? 1 : 0, refused.c_str());
            const bool untouched = !std::filesystem::exists(rootOnly / "settings.txt") &&
                                   !std::filesystem::exists(rootOnly / "settings.txt.partial");
            // Root's own identity is back once the save is over.
            const bool rootAgain = ::access(rootOnly.c_str(), W_OK) == 0;
            test::endDeathTestChild(owned && untouched && rootAgain ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "owned=1 refused=could not write settings to .*linked/settings.txt.partial");
    // The flag is global to the process, so it is put back for the tests that run later.
    GTEST_FLAG_SET(death_test_style, previousStyle);
}

// As root for a sudo caller, the file is read with the caller's rights: a
// link the caller planted to a file only root can read shows nothing of it.
TEST(SettingsFile, ElevatedLoadReadsAsTheInvokingUser) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "loading as another user needs root";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto secret = dir / "root-only.txt";
    // The values differ from the defaults on purpose of the check: if the file were read, the
    // update check would be on and the date would be root-secret.
    writeFile(secret, "check-for-updates = true\nlast-update-check = root-secret\n");
    ::chmod(secret.c_str(), 0600);
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::filesystem::create_symlink(secret, home / "settings.txt");
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A leak would be caught twice. The exit code becomes 1 if the update check is on, and the
    // pattern has nothing between `last=` and ` error=`, so a date that came through would break
    // the match.
    EXPECT_EXIT(
        {
            ::setenv("SUDO_UID", std::to_string(pw->pw_uid).c_str(), 1);
            ::setenv("SUDO_GID", std::to_string(pw->pw_gid).c_str(), 1);
            ::setenv("SUDO_USER", "tolvane-test", 1);
            const Settings s = loadSettings(home / "settings.txt");
            std::fprintf(stderr, "last=%s error=%s\n", s.lastUpdateCheck.c_str(), s.loadError.c_str());
            test::endDeathTestChild(s.checkForUpdates ? 1 : 0);
        },
        testing::ExitedWithCode(0), "last= error=Settings file could not be opened: .*home/settings.txt");
    GTEST_FLAG_SET(death_test_style, previousStyle);
}

}  // namespace
}  // namespace tvn
