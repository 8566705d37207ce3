#include "core/privileged_launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

#include "core/cli_job.h"
#include "core/fake_engine.h"
#include "support/runs_as_root.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::isLog;
using test::isNote;
using test::waitForEvent;

// Writes two hex digits per byte, the form in which the fake engine reports its arguments, so that
// line breaks survive a log made of lines. The loop variable must be unsigned: a signed 0xC3 would
// widen to a negative int and print as ffffffc3, which the buffer cuts to "ff".
std::string hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (const unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The variables become NAME=value words for env, sorted by name. The texts with a line break, a
// quote and a dollar sign stay single words of the vector, with no quoting added.
TEST(AdministratorPromptLauncher, BuildsOneArgumentVectorWithSortedVariables) {
    PrivilegedLaunchRequest request;
    request.executable = "/opt/tolvane/tolvane-cli";
    request.arguments = {"--porcelain", "archive", "--notes", "two\nlines", "it's $HOME"};
    request.environment = {{"TOLVANE_CONTROL_DIR", "/tmp/a b"},
                           {"SUDO_USER", "ann"},
                           {"SUDO_UID", "1000"},
                           {"SUDO_GID", "1000"}};
    EXPECT_EQ(AdministratorPromptLauncher::buildCommand(request),
              (std::vector<std::string>{"/usr/bin/env", "SUDO_GID=1000", "SUDO_UID=1000", "SUDO_USER=ann",
                                        "TOLVANE_CONTROL_DIR=/tmp/a b", "/opt/tolvane/tolvane-cli",
                                        "--porcelain", "archive", "--notes", "two\nlines", "it's $HOME"}));
    request.environment.clear();
    EXPECT_EQ(AdministratorPromptLauncher::buildCommand(request)[1], "/opt/tolvane/tolvane-cli");
}

// pkexec runs the engine itself, so its polkit action can name Tolvane: no
// /usr/bin/env in between, and the engine learns its user from PKEXEC_UID.
TEST(AdministratorPromptLauncher, RunsTheEngineDirectlyUnderPkexec) {
    PrivilegedLaunchRequest request;
    request.executable = "/usr/libexec/tolvane/tolvane-cli";
    request.arguments = {"--porcelain", "--control-dir", "/tmp/c", "mount", "/a"};
    // A variable is given here so that its absence from the result means something: with false as
    // the second argument the variables are left out of the command.
    request.environment = {{"SUDO_UID", "1000"}};
    EXPECT_EQ(AdministratorPromptLauncher::buildCommand(request, false),
              (std::vector<std::string>{"/usr/libexec/tolvane/tolvane-cli", "--porcelain", "--control-dir",
                                        "/tmp/c", "mount", "/a"}));
    const PkexecExecutor pkexec;
    EXPECT_FALSE(pkexec.carriesVariables());
    EXPECT_TRUE(PrefixExecutor({"/usr/bin/sudo"}).carriesVariables());
}

// A listening Unix socket standing in for the system bus.
class ListeningSocket {
public:
    // The path must not exist yet, because bind creates the socket file, and it must be short,
    // because snprintf cuts off what does not fit into sun_path. SOCK_CLOEXEC keeps the listener
    // out of programs the tests start.
    explicit ListeningSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Connections are never accepted. A client's connect still succeeds while the backlog has
        // room, which is enough for a probe and leaves a real client waiting for an answer.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
    }
    ~ListeningSocket() { ::close(fd_); }
    // Whether a client connected within a minute (a broken test, not a slow machine).
    bool waitForClient() const {
        // On a listening socket POLLIN means that a connection is waiting. poll gives 0 after the
        // minute and -1 on an error, and both count as no client.
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 60 * 1000) == 1;
    }

private:
    // Closed by the destructor. A copy of the object would close the same descriptor a second
    // time, so pass it by reference.
    int fd_;
};

// A stand-in /proc: processes of this user with a name and a memory map.
class ProcTree {
public:
    explicit ProcTree(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }
    // A process is just a folder with a comm and a maps file. It counts as this user's because
    // whoever runs the test owns the files.
    void add(const std::string& pid, const std::string& comm, const std::vector<std::string>& mapped = {}) {
        fs::create_directories(root_ / pid);
        test::writeText(root_ / pid / "comm", comm + "\n");
        std::string maps;
        for (const std::string& file : mapped)
            maps += "7f2a1c000000-7f2a1c004000 r--p 00000000 fe:01 1312 " + file + "\n";
        test::writeText(root_ / pid / "maps", maps);
    }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// What the readiness check shows when the prompt cannot be shown, naming the
// missing part: pkexec, the system bus, polkitd, or an authentication agent.
TEST(PkexecExecutor, SaysWhichPartOfThePromptIsMissing) {
    // The places are completed in order: no pkexec, pkexec without a bus, a bus without polkitd,
    // polkitd without an agent, and at last an agent. The same executor has to answer differently
    // after each step, so it must look again at each call and not keep an earlier finding.
    test::TempDir root;
    ProcTree proc(root / "proc");
    proc.add("40", "bash", {"/usr/lib/x86_64-linux-gnu/libc.so.6"});
    const PkexecExecutor::Places places{proc.path(), root / "bus", root / "services"};
    fs::create_directories(places.busServices);
    const PkexecExecutor missing(root / "no-such-pkexec", places);
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_NE(missing.problem().find("no-such-pkexec cannot be run"), std::string::npos) << missing.problem();
    EXPECT_TRUE(missing.promptProblem().certain);

    const PkexecExecutor system(PkexecExecutor::defaultProgram, places);
    // Without pkexec on the computer the later steps cannot be reached, so the test checks the
    // advice to install it and ends there as passed.
    if (!fs::exists(PkexecExecutor::defaultProgram)) {
        EXPECT_EQ(system.problem(),
                  "pkexec is not installed, so Tolvane cannot ask for an administrator password. Install it "
                  "with: sudo apt install pkexec polkitd");
        return;
    }
    // No bus: pkexec would end with "Error getting authority ... Could not connect".
    EXPECT_FALSE(system.isAvailable());
    EXPECT_EQ(system.problem(), "The polkit service cannot be reached: no system message bus answers at " +
                                    places.systemBusSocket.string() +
                                    ", so pkexec cannot ask for an administrator password. Start it with: "
                                    "sudo systemctl start dbus polkit");
    EXPECT_TRUE(system.promptProblem().certain);
    // What pkexec prints does not name the cause, so the failure text has to carry the finding
    // about the bus.
    EXPECT_NE(std::string(system.failureFromExit(127, "Error getting authority").what())
                  .find("no system message bus"),
              std::string::npos);

    const ListeningSocket bus(places.systemBusSocket);
    EXPECT_FALSE(system.isAvailable());
    EXPECT_NE(system.problem().find(
                  "The polkit service (polkitd) is not running and the system bus cannot start it"),
              std::string::npos)
        << system.problem();
    // polkitd running, or startable by the bus: only the agent is in doubt now,
    // and an agent not found is never called missing.
    for (const bool activatable : {true, false}) {
        // The second round removes the service file before it adds the process, so each way of
        // having polkitd is tried without the other.
        if (activatable) {
            test::writeText(places.busServices / "org.freedesktop.PolicyKit1.service", "[D-BUS Service]\n");
        } else {
            fs::remove(places.busServices / "org.freedesktop.PolicyKit1.service");
            proc.add("41", "polkitd");
        }
        // A doubt about the agent does not block the launch: the executor stays available and
        // offers the text with certain set to false.
        EXPECT_TRUE(system.isAvailable());
        EXPECT_EQ(system.promptProblem().text, PkexecExecutor::noAgentFoundText);
        EXPECT_FALSE(system.promptProblem().certain);
    }
    // A dismissed prompt stays "cancelled"; a refusal names what may be missing.
    EXPECT_EQ(system.failureFromExit(126, "").kind(), PrivilegedLaunchError::Kind::CancelledByUser);
    EXPECT_NE(std::string(system.failureFromExit(127, "No authentication agent found.").what())
                  .find(PkexecExecutor::noAgentFoundText),
              std::string::npos);
    // Any process of the user with polkit's agent library is taken for an
    // agent, whatever its name.
    proc.add("42", "some-new-agent",
             {"/usr/lib/x86_64-linux-gnu/libglib-2.0.so.0.7400.7",
              "/usr/lib/x86_64-linux-gnu/libpolkit-agent-1.so.0.0.0"});
    EXPECT_EQ(system.problem(), "");
}

// Only a mapped file named as polkit's agent library counts, in any process
// of the user, wherever the name falls in the map.
TEST(PolkitAgentLibraryLoaded, LooksForTheAgentLibraryInTheUsersProcesses) {
    test::TempDir root;
    const std::string library = "/usr/lib/x86_64-linux-gnu/libpolkit-agent-1.so.0.0.0";
    // At 99 bytes a line, these 4000 entries put the library about 396 kB into the map, where a
    // reader that stops after its first buffer would miss it.
    std::vector<std::string> many(4000, "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32");
    many.push_back(library);
    // The name has to begin right after a slash: mylibpolkit-agent-1.so contains the wanted name
    // but does not count. What follows .so is free, so both .so.0 and .so.0.0.0 match.
    const struct {
        const char* what;
        std::vector<std::string> mapped;
        bool found;
    } cases[] = {
        {"the library", {library}, true},
        {"another version", {"/lib/libpolkit-agent-1.so.0"}, true},
        {"past the first pieces of a long map", many, true},
        {"polkit's other library only", {"/usr/lib/x86_64-linux-gnu/libpolkit-gobject-1.so.0"}, false},
        {"a name that only ends like it", {"/opt/x/mylibpolkit-agent-1.so"}, false},
        {"nothing mapped", {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        ProcTree proc(root / ("proc" + std::to_string(n++)));
        proc.add("7", "agent", c.mapped);
        EXPECT_EQ(polkitAgentLibraryLoaded(static_cast<std::uint32_t>(::getuid()), proc.path()), c.found)
            << c.what;
        // Another user's process is not an agent of this user.
        EXPECT_FALSE(polkitAgentLibraryLoaded(static_cast<std::uint32_t>(::getuid()) + 1, proc.path()))
            << c.what;
    }
}

// polkit's own text agent is found as it runs: it is held at its connection
// to a stand-in bus, where it has loaded everything it runs with.
TEST(PolkitAgentLibraryLoaded, FindsPolkitsOwnTextAgent) {
    const fs::path agent = "/usr/bin/pkttyagent", terminal = "/usr/bin/script";
    if (!fs::exists(agent)) GTEST_SKIP() << "needs pkttyagent (package polkitd)";
    if (!fs::exists(terminal))
        GTEST_SKIP() << "needs script, which gives pkttyagent a terminal (package bsdutils)";
    test::TempDir root;
    // Nothing replies on this socket. pkttyagent connects and then waits for the bus, which keeps
    // it alive while /proc is read.
    const ListeningSocket bus(root / "bus");
    std::vector<std::string> environment = currentEnvironment();
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "bus").string());
    SpawnOptions options;
    options.argv = {terminal.string(), "-qec", agent.string() + " --process " + std::to_string(::getpid()),
                    "/dev/null"};
    options.environment = environment;
    // With a process group of its own, the negative pid in the kill below addresses the group of
    // script and not that of the test.
    options.newProcessGroup = true;
    const auto process = ChildProcess::spawn(options);
    // The connection must come first, since before it the agent may not have loaded the library
    // yet. Both results are kept and checked after the kill and the wait, so that a failed ASSERT
    // does not leave script running.
    const bool connected = bus.waitForClient();
    const bool found = polkitAgentLibraryLoaded(static_cast<std::uint32_t>(::getuid()));
    ::kill(-process->pid(), SIGKILL);
    process->waitExit();
    ASSERT_TRUE(connected) << "pkttyagent never reached the stand-in bus";
    EXPECT_TRUE(found);
}

// pkexec is set-user-id, so it connects to the default system bus socket
// whatever DBUS_SYSTEM_BUS_ADDRESS says: the probe asks that socket alone.
TEST(PkexecExecutor, ProbesTheBusSocketPkexecUsesNotTheVariable) {
    EXPECT_EQ(PkexecPlaces{}.systemBusSocket, "/var/run/dbus/system_bus_socket");
    if (!fs::exists(PkexecExecutor::defaultProgram)) GTEST_SKIP() << "needs pkexec (package pkexec)";
    test::TempDir root;
    // This socket listens during the whole test, so the first row fails if the probe follows the
    // variable to it.
    const ListeningSocket elsewhere(root / "elsewhere");
    fs::create_directories(root / "proc");
    fs::create_directories(root / "services");
    test::writeText(root / "services" / "org.freedesktop.PolicyKit1.service", "[D-BUS Service]\n");
    // The value is copied at once, because setenv and unsetenv may invalidate the pointer from
    // getenv. The optional keeps "not set" apart from an empty value, so that the same state can
    // be put back at the end.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* what;
        bool probedAnswers;
        std::string variable;
        bool reachable;
    } cases[] = {
        {"the variable names a live bus, the probed socket is silent", false,
         "unix:path=" + (root / "elsewhere").string(), false},
        {"the variable names nothing, the probed socket answers", true,
         "unix:path=" + (root / "none").string(), true},
        {"the variable is unset, the probed socket answers", true, "", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A path of its own for each row, because a socket file stays behind after its listener is
        // closed and would make the next bind fail.
        const fs::path probed = root / ("probed-" + std::to_string(n++));
        std::optional<ListeningSocket> bus;
        if (c.probedAnswers) bus.emplace(probed);
        if (c.variable.empty())
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.variable.c_str(), 1);
        const PkexecExecutor system(PkexecExecutor::defaultProgram,
                                    {root / "proc", probed, root / "services"});
        const std::string problem = system.problem();
        EXPECT_EQ(problem.find("cannot be reached") == std::string::npos, c.reachable) << c.what << "\n"
                                                                                       << problem;
        EXPECT_EQ(system.isAvailable(), c.reachable) << c.what;
    }
    // The checks in the loop are EXPECTs, which carry on after a failure, so a failed row still
    // gets here and the variable is put back for later tests.
    if (before)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", before->c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The prompt program can be replaced (tests answer the prompt so), but only by
// one that nobody but root can change: whoever could change it could fake the
// password prompt.
std::shared_ptr<PkexecExecutor> promptFromEnvironment(const char* value) {
    if (value) {
        ::setenv("TOLVANE_ADMIN_PROMPT", value, 1);
    } else {
        ::unsetenv("TOLVANE_ADMIN_PROMPT");
    }
    // The variable is cleared as soon as the executor exists, so the executor must remember the
    // program itself, and later tests see no replaced prompt.
    auto executor = PkexecExecutor::fromEnvironment();
    ::unsetenv("TOLVANE_ADMIN_PROMPT");
    return executor;
}

TEST(PkexecExecutor, ThePromptFromTheEnvironmentMustBeRoots) {
    const auto promptFor = promptFromEnvironment;
    EXPECT_EQ(promptFor(nullptr)->wrap({"x"}), (std::vector<std::string>{"/usr/bin/pkexec", "x"}));
    // A bare name is refused with a reason and is not silently replaced by the default pkexec.
    const auto relative = promptFor("sudo");
    EXPECT_FALSE(relative->isAvailable());
    EXPECT_EQ(relative->problem(),
              "TOLVANE_ADMIN_PROMPT names sudo, which Tolvane does not use: it is not an absolute path.");
    test::TempDir open;  // under /tmp, which everybody may write
    // The script would work as a prompt, as it runs whatever it is given. The refusal thus rests
    // on who can change it and not on a broken program.
    const auto planted = test::writeScript(open / "prompt", "#!/bin/sh\nexec \"$@\"\n");
    const auto unsafe = promptFor(planted.c_str());
    EXPECT_FALSE(unsafe->isAvailable());
    // An ordinary user's file fails first on its owner; root's on the open folder.
    const std::string why =
        tvn::test::runsAsRoot() ? "is writable by group or others" : "is not owned by root";
    EXPECT_NE(unsafe->problem().find(why), std::string::npos) << unsafe->problem();
}

TEST(PkexecExecutor, APromptOnlyRootCanChangeIsUsed) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "a prompt only root can change lies in a folder owned and writable by root alone, "
                        "which only root can make";
    const auto promptFor = promptFromEnvironment;
    test::TrustedDir trusted;
    const auto prompt = test::writeScript(trusted.path() / "prompt", "#!/bin/sh\nexec \"$@\"\n");
    const auto usable = promptFor(prompt.c_str());
    EXPECT_TRUE(usable->isAvailable());
    EXPECT_EQ(usable->problem(), "");
    EXPECT_EQ(usable->wrap({"engine", "a"}), (std::vector<std::string>{prompt.string(), "engine", "a"}));
}

TEST(PrivilegedLaunchError, TextsForTheUser) {
    EXPECT_STREQ(PrivilegedLaunchError::failed(1, "").what(), "The privileged launch failed (status 1).");
    // Output is trimmed first. When only white space was printed, the colon goes as well, and the
    // text equals that for no output.
    EXPECT_STREQ(PrivilegedLaunchError::failed(127, " \n").what(),
                 "The privileged launch failed (status 127).");
    EXPECT_STREQ(PrivilegedLaunchError::failed(127, "  Not authorized\n\n").what(),
                 "The privileged launch failed (status 127): Not authorized");
    EXPECT_STREQ(PrivilegedLaunchError::cancelledByUser().what(),
                 "The administrator prompt was cancelled. Nothing was started.");
    EXPECT_EQ(quotedLiteral(std::string("a\nb\"c'd\\e\tf\rg\x01h\0", 16)),
              R"("a\nb\"c\'d\\e\tf\rg\u{1}h\0")");
    // Programs receive their arguments as strings that end at the first NUL, so "x\0y" would
    // arrive as "x". Such an argument is refused and shown escaped.
    EXPECT_EQ(
        std::string(PrivilegedLaunchError::untransportableArgument(std::string("x\0y", 3)).what()),
        R"(An argument contains a character that cannot be passed to a privileged command (NUL): "x\0y")");
    const PkexecExecutor pkexec;
    // The status decides and not the text: 126 means cancelled with a message here just as with
    // empty output in the earlier test, while 127 is a failure that keeps its number.
    EXPECT_EQ(pkexec.failureFromExit(126, "Request dismissed").kind(),
              PrivilegedLaunchError::Kind::CancelledByUser);
    const auto failed = pkexec.failureFromExit(127, "Not authorized");
    EXPECT_EQ(failed.kind(), PrivilegedLaunchError::Kind::Failed);
    EXPECT_EQ(failed.status(), 127);
    EXPECT_EQ(pkexec.wrap({"/bin/kill", "-KILL"}),
              (std::vector<std::string>{"/usr/bin/pkexec", "/bin/kill", "-KILL"}));
}

// Gives each test a fake engine in a folder of root's and a launcher that steps down from root to
// tolvane-test through sudo. The engine thus runs under another uid than the test, as a privileged
// engine does for an ordinary user, though here it has fewer rights and not more.
class PrivilegedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT returns from SetUp, and gtest then leaves out the test body. A
        // body may therefore rely on the members set below.
        if (!tvn::test::runsAsRoot())
            GTEST_SKIP() << "needs root to run the engine as the test user through sudo";
        testUser_ = ::getpwnam("tolvane-test");
        ASSERT_NE(testUser_, nullptr) << "the user tolvane-test is missing; run scripts/setup";
        trusted_.emplace();
        engine_ = test::writeScript(trusted_->path() / "fake-engine", test::kFakeEngineScript);
        // With -n sudo fails instead of waiting for a password nobody can type, and -- ends its
        // options, so that the engine's own words are not read as such.
        launcher_ = std::make_shared<AdministratorPromptLauncher>(std::make_shared<PrefixExecutor>(
            std::vector<std::string>{"/usr/bin/sudo", "-n", "-u", "tolvane-test", "--"}));
    }
    // The engine runs as the test user, which must reach the control directory.
    std::shared_ptr<CliJob> start(const std::vector<std::string>& words, CliJob::Timing timing = {}) {
        // The job makes its folder during this call, so the mode can be changed only afterwards.
        // 0711 lets the test user pass through to names it knows without listing the folder.
        auto job = CliJob::startPrivileged(engine_, words, launcher_, timing);
        ::chmod(job->workDirectory().c_str(), 0711);
        return job;
    }
    // Collects the events so far, which relies on addEventHandler replaying them before it
    // returns. The handler refers to the local vector, so call this after waitForExit, when no
    // further event is due.
    static std::vector<CliEvent> history(CliJob& job) {
        std::vector<CliEvent> all;
        job.addEventHandler([&](const CliEvent& e) { all.push_back(e); });
        return all;
    }

    // Points into storage of the C library that a later user lookup may overwrite, so it is not to
    // be freed.
    const passwd* testUser_ = nullptr;
    std::optional<test::TrustedDir> trusted_;  // made only where the test runs: it needs root
    fs::path engine_;
    std::shared_ptr<PrivilegedLauncher> launcher_;
};

TEST_F(PrivilegedTest, OnlyARootOwnedEngineOutOfOtherUsersReachRunsAsRoot) {
    test::TempDir open;  // under /tmp, which everybody may write
    const auto inTmp = test::writeScript(open / "engine", "#!/bin/sh\n");
    EXPECT_NE(untrustedForRoot(inTmp).find("is writable by group or others"), std::string::npos)
        << untrustedForRoot(inTmp);
    EXPECT_EQ(untrustedForRoot(engine_), "");
    const auto groupWritable = test::writeScript(trusted_->path() / "group-writable", "#!/bin/sh\n");
    ::chmod(groupWritable.c_str(), 0775);
    EXPECT_EQ(untrustedForRoot(groupWritable), groupWritable.string() + " is writable by group or others");
    const auto foreign = test::writeScript(trusted_->path() / "foreign", "#!/bin/sh\n");
    ASSERT_EQ(::chown(foreign.c_str(), testUser_->pw_uid, testUser_->pw_gid), 0);
    EXPECT_EQ(untrustedForRoot(foreign), foreign.string() + " is not owned by root");
    EXPECT_EQ(untrustedForRoot(trusted_->path()), trusted_->path().string() + " is not a regular file");
    // A link is judged by what it points to.
    fs::create_symlink(engine_, open / "link");
    // The link itself lies in the open folder that ruled out the first engine, yet it passes
    // because its target does.
    EXPECT_EQ(untrustedForRoot(open / "link"), "");

    // An engine that is refused does not make this call throw. The job ends with status 3, gives
    // the reason in launchErrorText and in a note, and leaves no work directory behind.
    auto job = CliJob::startPrivileged(inTmp, {"archive"}, launcher_);
    EXPECT_EQ(job->waitForExit(), 3);
    ASSERT_TRUE(job->launchErrorText());
    EXPECT_NE(job->launchErrorText()->find("cannot run with administrator rights"), std::string::npos);
    bool noted = false;
    for (const auto& e : history(*job))
        noted = noted || isNote(e, "[gui] privileged launch failed: The engine at ");
    EXPECT_TRUE(noted);
    EXPECT_FALSE(fs::exists(job->workDirectory()));
}

// A note of several lines and every other text reach the engine as single
// arguments, unchanged, with the invoking user named for the engine.
TEST_F(PrivilegedTest, ArgumentsAndVariablesArriveUnchanged) {
    // These are texts that a shell or a channel made of lines would spoil. The empty one must
    // still arrive as an argument of its own.
    const std::vector<std::string> texts{"two\nlines", "it's \"quoted\" $HOME `id`", "caf\xC3\xA9\ttab", ""};
    std::vector<std::string> words{"args"};
    words.insert(words.end(), texts.begin(), texts.end());
    auto job = start(words);
    EXPECT_TRUE(job->isPrivileged());
    EXPECT_EQ(job->waitForExit(), 0);
    std::vector<std::string> seen;
    std::string identity;
    for (const auto& e : history(*job)) {
        if (const auto* log = e.as<LogEvent>()) {
            if (log->message.starts_with("arg ")) seen.push_back(log->message.substr(4));
            if (log->message.starts_with("uid ")) identity = log->message;
        }
    }
    std::vector<std::string> expected;
    for (const auto& t : texts) expected.push_back(hex(t));
    EXPECT_EQ(seen, expected);
    // The uid is the test user's, while the line ends in "root 0" because the invoking user, who
    // runs the test, is root.
    EXPECT_EQ(identity, "uid " + std::to_string(testUser_->pw_uid) + " control " +
                            job->controlDirectory().string() + " sudo root 0");
    EXPECT_FALSE(job->launchError());
}

// Through a pkexec-like prompt the engine gets no variables of the app's: it
// reads its control folder from its arguments.
TEST_F(PrivilegedTest, APromptThatRunsTheEngineItselfPassesNoVariables) {
    const auto prompt = test::writeScript(trusted_->path() / "prompt", "#!/bin/sh\nexec \"$@\"\n");
    auto launcher = std::make_shared<AdministratorPromptLauncher>(std::make_shared<PkexecExecutor>(prompt));
    auto job = CliJob::startPrivileged(engine_, {"args", "x"}, launcher);
    EXPECT_EQ(job->waitForExit(), 0);
    std::string identity;
    for (const auto& e : history(*job))
        if (const auto* log = e.as<LogEvent>(); log && log->message.starts_with("uid "))
            identity = log->message;
    ASSERT_TRUE(identity.starts_with("uid 0 control ")) << identity;
    // In the test before, the control directory in this line came from a variable. Here it must
    // not appear, which shows that the variable did not reach the engine.
    EXPECT_EQ(identity.find(job->controlDirectory().string()), std::string::npos) << identity;
}

TEST_F(PrivilegedTest, ControlGoesThroughMarkersAlone) {
    auto job = start({"controls"});
    auto stream = job->events();
    // The requests wait for the engine's own "ready", so that they meet a running engine and not
    // one that is still starting.
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
    EXPECT_TRUE(job->requestPause());
    EXPECT_TRUE(fs::exists(job->controlDirectory() / "pause"));
    job->requestCancel();
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "cancel marker"); }));
    // Status 4 marks a cancel the engine carried out itself, unlike 3 for a launch that failed and
    // 137 for a kill.
    EXPECT_EQ(job->waitForExit(), 4);
    for (const auto& e : history(*job)) {
        // No signal reached the privileged engine.
        EXPECT_FALSE(isLog(e, "usr1 marker") || isLog(e, "int marker"));
    }
}

// The escalation kills the privileged engine's process group through the
// prompt; the process stays unreaped meanwhile, so its id names nobody else.
TEST_F(PrivilegedTest, AnIgnoredCancelKillsThroughThePrompt) {
    // cancelEscalation is the time the engine gets after requestCancel before it is killed. This
    // engine does not end by itself, so 300 ms keeps the test short.
    auto job = start({"stubborn"}, {.cancelEscalation = 300ms});
    auto stream = job->events();
    ASSERT_TRUE(waitForEvent(*stream, [](const CliEvent& e) { return isLog(e, "ready"); }));
    job->requestCancel();
    // SIGKILL is signal 9, so the status is 137, written as a shell writes death by a signal.
    EXPECT_EQ(job->waitForExit(), 128 + SIGKILL);
    int timedOut = 0;
    for (const auto& e : history(*job)) {
        timedOut += isNote(e, "[gui] graceful cancel timed out; terminating the process") ? 1 : 0;
        EXPECT_FALSE(isNote(e, "[gui] could not terminate")) << std::get<StderrLine>(e.payload()).line;
    }
    EXPECT_EQ(timedOut, 1);
}

TEST_F(PrivilegedTest, ADismissedPromptEndsTheJobWithThree) {
    // Plays a prompt that the user dismisses: it prints a message and exits with 126 without
    // starting the engine it was given.
    const auto pkexec = test::writeScript(
        trusted_->path() / "pkexec",
        "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
    auto launcher = std::make_shared<AdministratorPromptLauncher>(std::make_shared<PkexecExecutor>(pkexec));
    auto job = CliJob::startPrivileged(engine_, {"archive", "--drive", "3"}, launcher);
    EXPECT_EQ(job->waitForExit(), 3);
    EXPECT_EQ(job->launchErrorText(), "The administrator prompt was cancelled. Nothing was started.");
    bool noted = false;
    for (const auto& e : history(*job))
        noted = noted || isNote(e, "[gui] privileged launch failed: The administrator prompt was cancelled.");
    EXPECT_TRUE(noted);
    EXPECT_FALSE(fs::exists(job->workDirectory()));
    EXPECT_EQ(job->description(), "archive --drive 3");
}

TEST_F(PrivilegedTest, AnUnavailableLauncherCreatesNothing) {
    // A prompt program that does not exist is noticed before the launch. There is no job yet that
    // could report it, so the error comes as an exception, unlike the dismissed prompt above.
    auto launcher = std::make_shared<AdministratorPromptLauncher>(
        std::make_shared<PrefixExecutor>(std::vector<std::string>{"/nonexistent/prompt"}));
    try {
        CliJob::startPrivileged(engine_, {"archive"}, launcher);
        FAIL() << "started without a launcher";
    } catch (const PrivilegedLaunchError& e) {
        EXPECT_EQ(e.kind(), PrivilegedLaunchError::Kind::NotAvailable);
        EXPECT_STREQ(e.what(), "Administrator password prompt is not available on this computer.");
    }
}

TEST(ChildProcess, AHeldProcessStaysUnreapedUntilReleased) {
    auto child = ChildProcess::spawn({{"/bin/true"}, {}, -1, -1, false});
    const std::string proc = "/proc/" + std::to_string(child->pid());
    {
        // The hold lasts as long as this object, so the end of the inner block is what allows the
        // process to be reaped.
        auto hold = child->holdUnreaped();
        ASSERT_TRUE(hold);
        // However long it takes to end on a busy machine, a held process is never reaped.
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;
             !child->hasExited() && std::chrono::steady_clock::now() < deadline;)
            EXPECT_FALSE(child->waitExit(50ms));
        // The loop also ends at its deadline, so this tells a child that has ended from one that
        // is still running.
        ASSERT_TRUE(child->hasExited());
        EXPECT_FALSE(child->waitExit(50ms));                                     // ended, but held
        // In stat the state letter follows the closing bracket of the program name, so the search
        // includes the bracket to avoid a match elsewhere.
        EXPECT_NE(test::slurp(proc + "/stat").find(") Z "), std::string::npos);  // a zombie keeps its pid
    }
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_FALSE(fs::exists(proc));
    // Once the child is reaped, its pid may be given to another process. Neither a hold nor a
    // signal may use it any more, and both answer false.
    EXPECT_FALSE(child->holdUnreaped());
    EXPECT_FALSE(child->signal(SIGKILL));
}

}  // namespace
}  // namespace tolvane
