/*
 * Exercises AppSettings against real files in a temporary directory for each test: defaults when
 * no file exists, a full round trip, lenient reading of sparse JSON, and what load and save do on
 * failure. The two sides fail differently: load reports an unreadable file through loadWarning and
 * returns defaults, while save throws SettingsError. Saved output is checked both by loading it
 * back and by running jq, so the tests need jq installed. The on-disk format is therefore pinned
 * independently of the loader.
 */
#include "core/app_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/record_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

// Returns the file as jq prints it with object keys sorted at every level, so two results are
// equal when the JSON differs only in key order or spacing. Array order still counts.
std::string jqSorted(const fs::path& file) {
    const auto result = runProgram({"jq", "-S", ".", file.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

AppSettings fullSettings() {
    AppSettings s;
    // Unsorted with a repeat, so a save or load that sorted or deduplicated the roots would break
    // the round trip.
    s.archiveRoots = {"/mnt/b", "/mnt/a", "/mnt/b"};
    s.lastOutputDirectory = "/srv/out";
    s.mounts.push_back(MountRecord{"/arch/one",
                                   "/tmp/img",
                                   "/dev/loop3",
                                   {"/run/m1", "/run/m2"},
                                   TimePoint(sys_days{2025y / 3 / 1} + 10h)});
    s.signerFingerprint = "ab:cd";
    s.verificationScheduleEnabled = true;
    // A negative interval has to come back as it is: the round trip expects no clamping on save or
    // load.
    s.verificationEveryDays = -4;
    s.verificationFull = true;
    s.verificationRepair = true;
    // The empty list for id-1 must survive too, rather than the entry being dropped.
    s.knownArchiveCopies = {{"id-2", {"/x", "/y"}}, {"id-1", {}}};
    s.retiredArchiveCopies = {{"id-2", {"/old"}}};
    s.pendingCopies = {
        {"id-2", PendingCopyRecord{"/x", "Disk \"two\" \u00e9", TimePoint(sys_days{2024y / 12 / 31}), true}}};
    s.copyMemoryStartedUtc = "2025-01-01T00:00:00Z";
    s.copyMemoryExplained = true;
    s.verificationAgentLabel = "custom.label";
    s.verificationHistoryPath = "";
    return s;
}

TEST(AppSettings, DefaultsWithoutAFile) {
    TempDir dir;
    // Has to precede load, which derives its default path from this variable. It stays set until a
    // fresh AppSettings has been compared, because the default history path lies under the same
    // directory.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const AppSettings s = AppSettings::load();
    EXPECT_TRUE(s == AppSettings());
    EXPECT_EQ(AppSettings::defaultPath(), dir / "tolvane/gui-settings.json");
    unsetenv("XDG_CONFIG_HOME");
    // Monthly, within the schedule's stepper; the units carry the app's own name.
    EXPECT_EQ(s.verificationEveryDays, 28);
    EXPECT_EQ(s.verificationAgentLabel, "tolvane-scheduled-health");
    EXPECT_EQ(s.verificationHistoryPath, (dir / "tolvane/verification-history.ndjson").string());
    EXPECT_FALSE(s.loadWarning.has_value());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "loading created something";
}

TEST(AppSettings, RoundTripsEqualUnderJq) {
    TempDir dir;
    const AppSettings original = fullSettings();
    original.save(dir / "a/b/gui-settings.json");  // missing parents are created
    const AppSettings loaded = AppSettings::load(dir / "a/b/gui-settings.json");
    EXPECT_EQ(loaded, original);
    loaded.save(dir / "again.json");
    EXPECT_EQ(jqSorted(dir / "a/b/gui-settings.json"), jqSorted(dir / "again.json"));
    // Written sorted already, with all fifteen members and no warning.
    EXPECT_EQ(readFile(dir / "again.json"), jqSorted(dir / "again.json"));
    // The jq keys filter lists names in sorted order, so a member added to or removed from the
    // saved format changes this string.
    const auto keys = runProgram({"jq", "-c", "keys", (dir / "again.json").string()});
    EXPECT_EQ(
        keys.output,
        "[\"archiveRoots\",\"copyMemoryExplained\",\"copyMemoryStartedUtc\",\"knownArchiveCopies\","
        "\"lastOutputDirectory\","
        "\"mounts\",\"pendingCopies\",\"retiredArchiveCopies\",\"signerFingerprint\","
        "\"verificationAgentLabel\","
        "\"verificationEveryDays\",\"verificationFull\",\"verificationHistoryPath\",\"verificationRepair\","
        "\"verificationScheduleEnabled\"]\n");
    // Times are stored in UTC with whole seconds and a Z: 1 March 2025 plus 10h becomes
    // 2025-03-01T10:00:00Z.
    const auto mounted = runProgram({"jq", "-r", ".mounts[0].mountedUtc, .pendingCopies[\"id-2\"].startedUtc",
                                     (dir / "again.json").string()});
    EXPECT_EQ(mounted.output, "2025-03-01T10:00:00Z\n2024-12-31T00:00:00Z\n");
    EXPECT_FALSE(fs::exists(dir / "again.json.tmp"));
}

TEST(AppSettings, EmptyObjectNullsAndUnknownMembers) {
    TempDir dir;
    writeFile(dir / "s.json", "{}");
    AppSettings s = AppSettings::load(dir / "s.json");
    EXPECT_EQ(s, AppSettings());
    // A null member counts as absent, so the interval falls back to 28 and the mount time to the
    // epoch. An unknown member raises no warning, but the next save drops it.
    writeFile(
        dir / "s.json",
        R"({"verificationEveryDays":null,"mounts":[{"archiveDir":"/a","mountPoints":null}],"somethingElse":[1],
                  "pendingCopies":{"x":{}}})");
    s = AppSettings::load(dir / "s.json");
    EXPECT_FALSE(s.loadWarning.has_value()) << *s.loadWarning;
    EXPECT_EQ(s.verificationEveryDays, 28);
    ASSERT_EQ(s.mounts.size(), 1u);
    EXPECT_EQ(s.mounts[0].mountedUtc, TimePoint{});
    EXPECT_EQ(s.pendingCopies.at("x"), PendingCopyRecord{});
    s.save(dir / "s.json");
    EXPECT_EQ(runProgram({"jq", "has(\"somethingElse\")", (dir / "s.json").string()}).output, "false\n");
}

TEST(AppSettings, UnreadableFileIsKeptAsBroken) {
    TempDir dir;
    const fs::path file = dir / "gui-settings.json";
    const std::string broken = dir.path().string() + "/gui-settings.json.broken";
    // One bad value rejects the whole file: a wrong type, a null inside a list, fractional
    // seconds, a date without a time, a time without a zone, a root that is not an object, cut-off
    // JSON, or bytes that are not UTF-8.
    const char* const unreadable[] = {
        R"({"verificationEveryDays":"30"})",
        R"({"archiveRoots":["/a",null]})",
        R"({"lastOutputDirectory":5})",
        R"({"mounts":[{"mountedUtc":"2025-03-01T10:00:00.500Z"}]})",
        R"({"mounts":[{"mountedUtc":"2025-03-01"}]})",
        R"({"pendingCopies":{"x":{"startedUtc":"2025-03-01T10:00:00"}}})",
        R"({"knownArchiveCopies":{"x":"/a"}})",
        "[]",
        "{\"archiveRoots\":[\"/a\"",
        "\xFF\xFE{}",
    };
    for (const char* text : unreadable) {
        writeFile(file, text);
        const AppSettings s = AppSettings::load(file);
        ASSERT_TRUE(s.loadWarning.has_value()) << text;
        EXPECT_TRUE(s.loadWarning->starts_with("settings file was unreadable (")) << *s.loadWarning;
        EXPECT_TRUE(s.loadWarning->ends_with("); reset to defaults, original kept at " + broken))
            << *s.loadWarning;
        // Equality includes loadWarning, so the copy must lose it before it can match the
        // defaults.
        AppSettings defaults = s;
        defaults.loadWarning.reset();
        EXPECT_EQ(defaults, AppSettings());
        // A second unreadable load replaces the earlier copy; the file itself stays.
        EXPECT_EQ(readFile(broken), text);
        EXPECT_EQ(readFile(file), text);
    }
    // The mount time with an offset is read in the internet form.
    writeFile(file, R"({"mounts":[{"mountedUtc":"2025-03-01T12:00:00+02:00"}]})");
    // 12:00 at +02:00 is 10:00 UTC.
    EXPECT_EQ(AppSettings::load(file).mounts.at(0).mountedUtc, TimePoint(sys_days{2025y / 3 / 1} + 10h));
}

TEST(AppSettings, BackupFailureIsNamed) {
    TempDir dir;
    const fs::path file = dir / "gui-settings.json";
    writeFile(file, "not json");
    // A non-empty folder at the backup path cannot be deleted.
    writeFile(dir / "gui-settings.json.broken/keep", "x");
    // Load still returns settings here; the warning carries a fixed phrase where the backup path
    // would stand.
    const AppSettings s = AppSettings::load(file);
    ASSERT_TRUE(s.loadWarning.has_value());
    EXPECT_TRUE(s.loadWarning->ends_with("reset to defaults, original kept at (backup failed)"))
        << *s.loadWarning;
}

TEST(AppSettings, WarningIsNeverSaved) {
    TempDir dir;
    AppSettings s;
    s.loadWarning = "something";
    s.save(dir / "s.json");
    const AppSettings back = AppSettings::load(dir / "s.json");
    EXPECT_FALSE(back.loadWarning.has_value());
    // The two differ only in the warning, which s still holds in memory.
    EXPECT_NE(back, s);
    EXPECT_EQ(readFile(dir / "s.json").find("something"), std::string::npos);
}

TEST(AppSettings, SaveOverAFolderFailsAndRemovesTheTemporaryFile) {
    TempDir dir;
    // A regular file cannot be renamed over a directory, which forces the final step of the save
    // to fail. The inner folder shows afterwards that the target was left alone.
    fs::create_directories(dir / "target/inside");
    try {
        AppSettings().save(dir / "target");
        FAIL() << "saving over a folder succeeded";
    } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "could not replace " + (dir / "target").string() + ": Is a directory");
    }
    // The temporary file sits beside the target under its name plus .tmp, and a failed save must
    // not leave it behind.
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "target/inside"));
}

}  // namespace
}  // namespace tolvane
