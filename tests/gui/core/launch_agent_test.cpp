#include "core/launch_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "core/record_test_support.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;
using Words = std::vector<std::string>;

// How the manager asks systemd about its timer, as the fake systemctl logs it.
const std::string kShowTimer = "--user show -p LoadState,UnitFileState,ActiveState org.test.health.timer";

TEST(LaunchAgentManager, OverdueDays) {
    const struct {
        std::int64_t every;
        std::int64_t overdue;
    } cases[] = {{-3, 1},
                 {0, 1},
                 {1, 1},
                 {2, 5},
                 {7, 10},
                 {27, 30},
                 // Monthly: a month can hold 31 days between two runs.
                 {28, 34},
                 {30, 34},
                 {INT64_MAX, 34}};
    for (const auto& c : cases) EXPECT_EQ(LaunchAgentManager::overdueDays(c.every), c.overdue) << c.every;
}

TEST(LaunchAgentManager, EngineArguments) {
    EXPECT_EQ(LaunchAgentManager::buildArguments("/bin/cli", {"/r1", "/r2"}, "/h.ndjson", false, false),
              (Words{"/bin/cli", "scheduled-health", "--root", "/r1", "--root", "/r2", "--history",
                     "/h.ndjson", "--notify"}));
    EXPECT_EQ(LaunchAgentManager::buildArguments("/bin/cli", {"/r"}, "", true, false),
              (Words{"/bin/cli", "scheduled-health", "--root", "/r", "--history", "", "--full", "--notify"}));
    EXPECT_EQ(LaunchAgentManager::buildArguments("/bin/cli", {"/r"}, "/h", true, true),
              (Words{"/bin/cli", "repair-set", "--root", "/r", "--history", "/h", "--notify"}));
}

// The units as systemd reads them: systemd-analyze verify finds nothing to
// say, and the program path, written with every escape, names the engine.
void expectUnitsVerify(const LaunchAgentManager& manager, const LaunchAgentManager::Units& units,
                       const fs::path& dir) {
    writeFile(dir / manager.serviceName(), units.service);
    writeFile(dir / manager.timerName(), units.timer);
    const auto verify = runProgram({"systemd-analyze", "verify", (dir / manager.serviceName()).string(),
                                    (dir / manager.timerName()).string()});
    EXPECT_EQ(verify.status, 0) << verify.output << units.service;
    EXPECT_EQ(verify.output, "") << units.service;
}

TEST(LaunchAgentManager, UnitsPassSystemdVerify) {
    ASSERT_TRUE(testing::programExists("systemd-analyze")) << "systemd-analyze is required (package systemd)";
    TempDir dir;
    // A program path with the characters that systemd would otherwise expand
    // or split on, as a link to the real engine.
    const fs::path odd = dir / "Apps 100% $HOME; & [x] (y) é";
    fs::create_directories(odd);
    fs::create_symlink(TVN_CLI_PATH, odd / "tolvane-cli");
    const LaunchAgentManager manager(LaunchAgentManager::defaultLabel, dir / "units",
                                     dir / "state 50%/tolvane", std::make_shared<ProcessSystemctlRunner>());
    const Words roots = {"/media/My Disk",
                         "/x\" \"--recovery-engine\" \"/tmp/evil",
                         "/back\\slash",
                         "/per%cent",
                         "/dollar$HOME${PATH}",
                         "/tab\tand\x01"
                         "control",
                         ";",
                         "/semi;colon"};
    for (const std::int64_t every : {0, 7, 30}) {
        const auto units =
            manager.buildUnits((odd / "tolvane-cli").string(), roots, "/h 1.ndjson", every, true, false);
        expectUnitsVerify(manager, units, dir / ("check-" + std::to_string(every)));
    }
    const auto units = manager.buildUnits((odd / "tolvane-cli").string(), roots, "/h", 7, false, false);
    EXPECT_NE(
        units.service.find("ExecStart=\"" + (dir.path() / "Apps 100%% $HOME; & [x] (y) é").string() +
                           "/tolvane-cli\" \"scheduled-health\" \"--root\" \"/media/My Disk\" \"--root\" "
                           "\"/x\\\" \\\"--recovery-engine\\\" \\\"/tmp/evil\" \"--root\" \"/back\\\\slash\" "
                           "\"--root\" \"/per%%cent\" \"--root\" \"/dollar$$HOME$${PATH}\" \"--root\" "
                           "\"/tab\\x09and\\x01control\" \"--root\" \";\" \"--root\" \"/semi;colon\" "
                           "\"--history\" \"/h\" \"--notify\"\n"),
        std::string::npos)
        << units.service;
    for (const char* line : {"Type=oneshot\n", "Nice=10\n", "IOSchedulingClass=idle\n"})
        EXPECT_NE(units.service.find(line), std::string::npos) << line;
    const std::string log = (dir.path() / "state 50%%/tolvane/scheduled-health.log").string();
    EXPECT_NE(units.service.find("StandardOutput=append:" + log + "\nStandardError=append:" + log + "\n"),
              std::string::npos)
        << units.service;
    EXPECT_NE(units.timer.find("Persistent=true\n"), std::string::npos);
    EXPECT_NE(units.timer.find("WantedBy=timers.target\n"), std::string::npos);
}

// A fake systemctl first on PATH that logs its arguments and answers from
// files: <word>.status and <word>.out for the first word after --user.
class FakeSystemctl {
public:
    FakeSystemctl() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        writeFile(dir_ / "bin/systemctl",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$*\" >> \"" +
                      (dir_ / "log").string() +
                      "\"\n"
                      "word=$2\n"
                      "[ -f \"" +
                      (dir_ / "answers").string() + "/$word.out\" ] && cat \"" + (dir_ / "answers").string() +
                      "/$word.out\"\n"
                      "[ -f \"" +
                      (dir_ / "answers").string() + "/$word.status\" ] && exit $(cat \"" +
                      (dir_ / "answers").string() +
                      "/$word.status\")\n"
                      "exit 0\n");
        fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
        fs::create_directories(dir_ / "answers");
        setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    }
    ~FakeSystemctl() { setenv("PATH", oldPath_.c_str(), 1); }

    void answer(const std::string& word, int status, const std::string& output) {
        writeFile(dir_ / "answers" / (word + ".status"), std::to_string(status));
        writeFile(dir_ / "answers" / (word + ".out"), output);
    }
    Words calls() {
        Words lines;
        if (!fs::exists(dir_ / "log")) return lines;
        std::istringstream in(readFile(dir_ / "log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() { fs::remove(dir_ / "log"); }
    void uninstall() { fs::remove(dir_ / "bin/systemctl"); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string oldPath_;
};

struct AgentFixture : ::testing::Test {
    FakeSystemctl systemctl;
    TempDir home;
    LaunchAgentManager manager{"org.test.health", home / "config/systemd/user", home / "state/tolvane",
                               std::make_shared<ProcessSystemctlRunner>()};

    LaunchAgentManager::Outcome registerWith(Words roots) const {
        return manager.registerAgent(TVN_CLI_PATH, roots, "/h.ndjson", 7, false, false);
    }
};

TEST_F(AgentFixture, RegisterWritesUnitsThenRestartsTheTimer) {
    const auto outcome = registerWith({"/archives"});
    EXPECT_EQ(outcome, (LaunchAgentManager::Outcome{true, "Scheduled verification agent installed at " +
                                                              manager.timerURL().string() + "."}));
    EXPECT_EQ(systemctl.calls(), (Words{"--user stop org.test.health.timer", "--user daemon-reload",
                                        "--user enable --now org.test.health.timer"}));
    EXPECT_TRUE(fs::exists(manager.serviceURL()));
    EXPECT_TRUE(fs::exists(manager.timerURL()));
    EXPECT_TRUE(fs::is_directory(home / "state/tolvane"));
    EXPECT_NE(readFile(manager.timerURL()).find("OnCalendar=*-*-1,8,15,22 03:00:00\n"), std::string::npos);
    // A failing stop before a good start still succeeds.
    systemctl.clearCalls();
    systemctl.answer("stop", 5, "Failed to stop: unit not loaded\n");
    EXPECT_TRUE(registerWith({"/archives"}).ok);
}

// The days systemd computes from the timer the schedule writes: fixed days
// of the month at 03:00, monthly from every 28 days on, and a service that
// starts the check whenever the timer fires.
TEST_F(AgentFixture, TheTimerWrittenRunsOnFixedDaysOfTheMonth) {
    ASSERT_TRUE(testing::programExists("systemd-analyze")) << "systemd-analyze is required (package systemd)";
    const struct {
        std::int64_t every;
        std::set<int> days;  // empty: every day
    } cases[] = {{0, {}},
                 {1, {}},
                 {2, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27}},
                 {7, {1, 8, 15, 22}},
                 {10, {1, 11, 21}},
                 {14, {1, 15}},
                 {27, {1, 28}},
                 {28, {1}},
                 {30, {1}},
                 {60, {1}},
                 {INT64_MAX, {1}}};
    const std::regex elapse(R"((?:Next elapse|Iter\. #\d+): \w+ (\d{4})-(\d\d)-(\d\d) (\d\d:\d\d:\d\d) UTC)");
    for (const auto& c : cases) {
        ASSERT_TRUE(manager.registerAgent(TVN_CLI_PATH, {"/r"}, "/h", c.every, false, false).ok) << c.every;
        const std::string timer = readFile(manager.timerURL());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(timer, m, std::regex("\nOnCalendar=([^\n]*)\n"))) << timer;
        const auto result =
            runProgram({"env", "TZ=UTC", "systemd-analyze", "calendar", "--iterations=40", m[1].str()});
        ASSERT_EQ(result.status, 0) << result.output;
        std::set<int> seen;
        int count = 0;
        for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), elapse);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[4].str(), "03:00:00") << result.output;
            seen.insert(std::stoi((*it)[3].str()));
            ++count;
        }
        ASSERT_EQ(count, 40) << result.output;
        if (c.days.empty())
            EXPECT_GE(seen.size(), 28u) << m[1].str();  // forty days in a row cover every day of a month
        else
            EXPECT_EQ(seen, c.days) << "every " << c.every << " days: " << m[1].str();
        // The timer alone decides: the service runs the check each time it is started.
        const std::string service = readFile(manager.serviceURL());
        for (const char* word : {"ExecCondition=", "ExecStartPre=", "ExecStartPost="})
            EXPECT_EQ(service.find(word), std::string::npos) << service;
    }
}

TEST_F(AgentFixture, RegisterWithoutRootsDoesNothing) {
    EXPECT_EQ(registerWith({}), (LaunchAgentManager::Outcome{false, "Add an archive folder first."}));
    EXPECT_TRUE(systemctl.calls().empty());
    EXPECT_FALSE(fs::exists(home / "config"));
    EXPECT_FALSE(fs::exists(home / "state"));
}

// A folder name with a line break could add unit directives of its own; it is refused.
TEST_F(AgentFixture, RegisterRefusesLineBreaksAndNulInPaths) {
    for (const std::string& root : {std::string("/a\nExecStartPre=/bin/rm -rf /home"), std::string("/a\rb"),
                                    std::string("/a\0b", 4), std::string("/bad\xFFutf8")}) {
        const auto outcome = registerWith({root});
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(
            outcome.detail.starts_with("Could not write " + manager.serviceURL().string() + ": the path \""))
            << outcome.detail;
        EXPECT_FALSE(fs::exists(manager.serviceURL()));
        EXPECT_TRUE(systemctl.calls().empty());
    }
    const auto quoted = manager.registerAgent("/opt/it's/tolvane-cli", {"/r"}, "/h", 1, false, false);
    EXPECT_FALSE(quoted.ok);
    EXPECT_NE(quoted.detail.find("which systemd does not accept in a program path"), std::string::npos);
}

TEST_F(AgentFixture, StartFailureReportsItsOutputAndTheStopNote) {
    systemctl.answer("stop", 1, "  Failed to stop org.test.health.timer: Access denied\n");
    systemctl.answer("enable", 5, "");
    EXPECT_EQ(registerWith({"/r"}),
              (LaunchAgentManager::Outcome{false,
                                           "systemctl enable exited with status 5\n"
                                           "(stop: Failed to stop org.test.health.timer: Access denied)"}));
    systemctl.answer("enable", 1, "\nFailed to enable unit: Unit file is masked.\n\n");
    EXPECT_EQ(registerWith({"/r"}).detail,
              "Failed to enable unit: Unit file is masked.\n(stop: Failed to stop org.test.health.timer: "
              "Access denied)");
    // Without a systemd user session: what is missing, and no unit files left behind.
    systemctl.answer("daemon-reload", 1, "Failed to connect to bus: No medium found\n");
    systemctl.answer("show", 1, "Failed to connect to bus: No medium found\n");
    const std::string detail = registerWith({"/r"}).detail;
    EXPECT_TRUE(
        detail.starts_with("Tolvane could not reach your systemd user session, and a scheduled "
                           "check runs there."))
        << detail;
    EXPECT_NE(detail.find("loginctl enable-linger"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("bus"), std::string::npos) << "no raw systemctl error: " << detail;
    EXPECT_FALSE(fs::exists(manager.timerURL())) << "nothing scheduled, nothing left written";
    EXPECT_FALSE(fs::exists(manager.serviceURL()));
}

// A change of a working schedule that systemd refuses keeps the schedule that
// was there: its units as they were, its timer started again.
TEST_F(AgentFixture, AChangeThatCannotStartKeepsTheEarlierSchedule) {
    ASSERT_TRUE(registerWith({"/archives"}).ok);
    const std::string service = readFile(manager.serviceURL());
    const std::string timer = readFile(manager.timerURL());
    systemctl.clearCalls();
    systemctl.answer("enable", 1, "Failed to enable unit: Unit file is masked.\n");
    EXPECT_FALSE(registerWith({"/archives", "/more"}).ok);
    EXPECT_EQ(readFile(manager.serviceURL()), service);
    EXPECT_EQ(readFile(manager.timerURL()), timer);
    EXPECT_EQ(systemctl.calls(), (Words{"--user stop org.test.health.timer", "--user daemon-reload",
                                        "--user enable --now org.test.health.timer", kShowTimer,
                                        "--user daemon-reload", "--user start org.test.health.timer"}));
    // A timer that cannot be written leaves no new service beside the earlier timer.
    systemctl.answer("enable", 0, "");
    fs::remove(manager.timerURL());
    fs::create_directories(manager.timerURL() / "in-the-way");
    const auto unwritten = registerWith({"/elsewhere"});
    EXPECT_TRUE(unwritten.detail.starts_with("Could not write " + manager.timerURL().string()))
        << unwritten.detail;
    EXPECT_EQ(readFile(manager.serviceURL()), service);
}

// A folder that cannot be made or a unit that cannot be written is named
// once, with the system's reason, and the failure leaves no unit behind. The
// folder the user may not write is worded as the section keeps room for.
TEST_F(AgentFixture, WhatCannotBeWrittenIsNamedOnce) {
    const fs::path units = manager.serviceURL().parent_path();
    const fs::path logs = manager.logURL().parent_path();
    const struct {
        std::string name;
        std::function<void()> block;
        std::function<void()> unblock;
        std::string detail;
        bool asItsOwner;  // a permission root does not meet
    } cases[] = {
        {"unit folder under a file", [&] { writeFile(units.parent_path(), "x"); },
         [&] { fs::remove(units.parent_path()); }, "Could not create " + units.string() + ": Not a directory",
         false},
        {"log folder under a file", [&] { writeFile(logs.parent_path(), "x"); },
         [&] { fs::remove(logs.parent_path()); }, "Could not create " + logs.string() + ": Not a directory",
         false},
        {"a folder where the service goes",
         [&] { fs::create_directories(manager.serviceURL() / "in-the-way"); },
         [&] { fs::remove_all(manager.serviceURL()); },
         "Could not write " + manager.serviceURL().string() + ": Is a directory", false},
        {"unit folder not writable",
         [&] {
             fs::create_directories(units);
             fs::permissions(units, fs::perms::owner_read | fs::perms::owner_exec);
         },
         [&] { fs::permissions(units, fs::perms::owner_all); },
         "Could not write " + manager.serviceURL().string() + ": Permission denied", true},
    };
    for (const auto& c : cases) {
        if (c.asItsOwner && tvn::test::runsAsRoot()) {
            std::cout << "[ NOTE ] " << c.name << ": root writes any folder; run as another user\n";
            continue;
        }
        SCOPED_TRACE(c.name);
        c.block();
        const auto outcome = registerWith({"/archives"});
        c.unblock();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.detail, c.detail);
        EXPECT_TRUE(systemctl.calls().empty());
        EXPECT_FALSE(fs::is_regular_file(manager.serviceURL()));
        EXPECT_FALSE(fs::is_regular_file(manager.timerURL()));
        if (c.asItsOwner) {
            const auto known = manager.refusalDetails();
            EXPECT_NE(std::find(known.begin(), known.end(), outcome.detail), known.end()) << outcome.detail;
        }
    }
}

// The units go only once systemd has let go of the timer, or does not know
// it, as its own answer ("systemctl show") says: a timer it would not disable
// keeps its units, so what is on disk is what may still run, and a second try
// can finish. Without a user session, or with an answer that makes no sense,
// they stay.
TEST_F(AgentFixture, RemoveDeletesUnitsOnlyOnceSystemdHasLetGoOfTheTimer) {
    // Nothing installed: removed, whatever systemctl says.
    systemctl.answer("disable", 1, "Failed to disable unit: something else\n");
    EXPECT_EQ(manager.remove(), (LaunchAgentManager::Outcome{true, "Scheduled verification agent removed."}));
    EXPECT_EQ(systemctl.calls(),
              (Words{"--user disable --now org.test.health.timer", "--user daemon-reload"}));

    const std::string refused = "Failed to disable unit: Access denied\n";
    const std::string noBus = "Failed to connect to bus: No such file or directory\n";
    const std::string unreached = "Tolvane could not reach your systemd user session";
    const struct {
        int disableStatus;
        std::string disableOutput;
        int showStatus;
        std::string show;
        std::string detail;  // empty: removed
    } cases[] = {
        // Disabled and stopped as asked: systemd is not asked again.
        {0, "Removed \"/home/u/.config/systemd/user/timers.target.wants/org.test.health.timer\".\n", 1, "",
         ""},
        // Running and enabled.
        {1, refused, 0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n",
         "Failed to disable unit: Access denied"},
        {5, "", 0, "ActiveState=active\nLoadState=loaded\nUnitFileState=enabled\n",
         "systemctl disable exited with status 5"},
        // Enabled though stopped: the next login starts it.
        {1, refused, 0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n",
         "Failed to disable unit: Access denied"},
        // Let go of.
        {1, refused, 0, "LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", ""},
        {1, refused, 0, "LoadState=loaded\nUnitFileState=disabled\nActiveState=failed\n", ""},
        {1, "Failed to disable unit: Unit file org.test.health.timer does not exist.\n", 0,
         "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", ""},
        {1, refused, 0, "LoadState=masked\nUnitFileState=masked\nActiveState=inactive\n", ""},
        // Masked or gone from disk while it runs: still running.
        {1, refused, 0, "LoadState=masked\nUnitFileState=masked\nActiveState=active\n",
         "Failed to disable unit: Access denied"},
        {1, refused, 0, "LoadState=not-found\nUnitFileState=\nActiveState=active\n",
         "Failed to disable unit: Access denied"},
        // A note beside the answer changes nothing.
        {1, refused, 0,
         "Warning: the unit file changed on disk.\nLoadState=loaded\nUnitFileState=disabled\n"
         "ActiveState=inactive\n",
         ""},
        // No user session: nothing can be asked.
        {1, noBus, 1, "", unreached},
        {1,
         "Failed to connect to user scope bus via local transport: $DBUS_SESSION_BUS_ADDRESS and "
         "$XDG_RUNTIME_DIR not defined\n",
         1,
         "Failed to connect to user scope bus via local transport: $DBUS_SESSION_BUS_ADDRESS and "
         "$XDG_RUNTIME_DIR not defined\n",
         unreached},
        // Answers that are not systemd's: the safe choice.
        {1, refused, 0, "", "Failed to disable unit: Access denied"},
        {1, refused, 0, "inactive\n", "Failed to disable unit: Access denied"},
        {1, refused, 0, "LoadState=loaded\nUnitFileState=disabled\n",
         "Failed to disable unit: Access denied"},
        {1, refused, 0, "LoadState=gone\nUnitFileState=disabled\nActiveState=inactive\n",
         "Failed to disable unit: Access denied"},
        {1, refused, 0, "LoadState=loaded\nUnitFileState=disabled\nActiveState=stopped\n",
         "Failed to disable unit: Access denied"},
        {1, refused, 0, "LoadState=not-found\nUnitFileState=\nActiveState=inactive\nActiveState=active\n",
         "Failed to disable unit: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disableOutput + " / " + c.show);
        systemctl.answer("disable", 0, "");
        ASSERT_TRUE(registerWith({"/r"}).ok);
        systemctl.answer("disable", c.disableStatus, c.disableOutput);
        systemctl.answer("show", c.showStatus, c.show);
        systemctl.clearCalls();
        const auto outcome = manager.remove();
        EXPECT_EQ(outcome.ok, c.detail.empty());
        EXPECT_TRUE(
            outcome.detail.starts_with(c.detail.empty() ? "Scheduled verification agent removed." : c.detail))
            << outcome.detail;
        EXPECT_EQ(outcome.detail.find("bus"), std::string::npos)
            << "no raw systemctl error: " << outcome.detail;
        EXPECT_EQ(fs::exists(manager.serviceURL()), !c.detail.empty());
        EXPECT_EQ(fs::exists(manager.timerURL()), !c.detail.empty());
        const auto calls = systemctl.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), kShowTimer), c.disableStatus == 0 ? 0 : 1);
        if (c.detail.empty()) continue;
        systemctl.answer("disable", 0, "");
        EXPECT_TRUE(manager.remove().ok) << "a second try";
        EXPECT_FALSE(fs::exists(manager.timerURL()));
    }
}

TEST_F(AgentFixture, WithoutSystemctl) {
    ASSERT_TRUE(registerWith({"/r"}).ok);
    systemctl.uninstall();
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (systemctl.dir() / "bin").c_str(), 1);
    EXPECT_FALSE(manager.isLoaded().has_value());
    const auto outcome = manager.remove();
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.starts_with("Could not run systemctl: ")) << outcome.detail;
    EXPECT_TRUE(fs::exists(manager.timerURL())) << "deleted although systemd could not be told";
    EXPECT_TRUE(fs::exists(manager.serviceURL()));
    const auto again = registerWith({"/r"});
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(again.detail.starts_with("Could not run systemctl: ")) << again.detail;
    setenv("PATH", oldPath.c_str(), 1);
}

// Loaded is what systemd says of the timer: running, or not; and unknown
// when it cannot be asked or answers in words it does not use.
TEST_F(AgentFixture, IsLoadedFollowsSystemdsAnswer) {
    const struct {
        int status;
        std::string show;
        std::optional<bool> loaded;
    } cases[] = {
        {0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", true},
        {0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=reloading\n", true},
        {0, "LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", false},
        {0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\n", false},
        {0, "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", false},
        {0, "LoadState=masked\nUnitFileState=masked\nActiveState=inactive\n", false},
        {1, "Failed to connect to bus: No medium found\n", std::nullopt},
        {1, "", std::nullopt},
        {0, "", std::nullopt},
        {0, "active\n", std::nullopt},
        {0, "LoadState=loaded\nActiveState=up\n", std::nullopt},
    };
    for (const auto& c : cases) {
        systemctl.answer("show", c.status, c.show);
        systemctl.clearCalls();
        EXPECT_EQ(manager.isLoaded(), c.loaded) << c.show;
        EXPECT_EQ(systemctl.calls(), Words{kShowTimer}) << c.show;
    }
}

// Units installed under an earlier name are retired when the schedule is next
// saved (or removed), so two timers never run the same check.
TEST_F(AgentFixture, SavingRetiresTheUnitsOfAnEarlierName) {
    const fs::path units = home / "config/systemd/user";
    LaunchAgentManager current{"org.test.health",
                               units,
                               home / "state/tolvane",
                               std::make_shared<ProcessSystemctlRunner>(),
                               {"org.test.old", "../escape", ""}};
    fs::create_directories(units);
    writeFile(units / "org.test.old.service", "[Service]\n");
    writeFile(units / "org.test.old.timer", "[Timer]\n");
    writeFile(home / "config/systemd/escape.timer", "[Timer]\n");  // never a retired name's business
    // Until then the old timer is the one that runs, and counts as loaded.
    systemctl.answer("show", 0, "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n");
    EXPECT_EQ(current.isLoaded(), std::optional<bool>(false));
    EXPECT_EQ(systemctl.calls(),
              (Words{kShowTimer, "--user show -p LoadState,UnitFileState,ActiveState org.test.old.timer"}));
    systemctl.clearCalls();
    const auto outcome = current.registerAgent(TVN_CLI_PATH, {"/r"}, "/h.ndjson", 7, false, false);
    EXPECT_EQ(outcome, (LaunchAgentManager::Outcome{true, "Scheduled verification agent installed at " +
                                                              current.timerURL().string() + "."}));
    EXPECT_EQ(systemctl.calls(), (Words{"--user stop org.test.health.timer", "--user daemon-reload",
                                        "--user enable --now org.test.health.timer",
                                        "--user disable --now org.test.old.timer", "--user daemon-reload"}));
    EXPECT_FALSE(fs::exists(units / "org.test.old.service"));
    EXPECT_FALSE(fs::exists(units / "org.test.old.timer"));
    EXPECT_TRUE(fs::exists(home / "config/systemd/escape.timer"));
    EXPECT_TRUE(fs::exists(current.timerURL()));

    // A failed start keeps the old timer: the schedule is never left without one.
    writeFile(units / "org.test.old.timer", "[Timer]\n");
    systemctl.answer("enable", 1, "Failed to enable unit\n");
    EXPECT_FALSE(current.registerAgent(TVN_CLI_PATH, {"/r"}, "/h.ndjson", 7, false, false).ok);
    EXPECT_TRUE(fs::exists(units / "org.test.old.timer"));
    // Removing the schedule removes the old one too, once systemd lets go of
    // both; a refusal keeps both and is said once.
    systemctl.answer("disable", 1, "Failed to disable unit: Access denied\n");
    systemctl.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n");
    EXPECT_EQ(current.remove(),
              (LaunchAgentManager::Outcome{false, "Failed to disable unit: Access denied"}));
    EXPECT_TRUE(fs::exists(units / "org.test.old.timer"));
    EXPECT_TRUE(fs::exists(current.timerURL()));
    systemctl.answer("disable", 0, "");
    EXPECT_TRUE(current.remove().ok);
    EXPECT_FALSE(fs::exists(units / "org.test.old.timer"));
    EXPECT_FALSE(fs::exists(current.timerURL()));
}

TEST_F(AgentFixture, OutputWithInvalidUtf8IsRepaired) {
    systemctl.answer("enable", 1, "bad \xFF byte");
    EXPECT_EQ(registerWith({"/r"}).detail, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace tolvane
