#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tolvane {

// One program to run as root. On Linux the program's output goes straight into
// descriptors the caller opened (the administrator prompt passes them on), not
// through named pipes.
struct PrivilegedLaunchRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;              // without the program name
    std::map<std::string, std::string> environment;  // plain identifiers as names
    int stdoutFd = -1;
    int stderrFd = -1;
};

struct PrivilegedLaunchResult {
    std::shared_ptr<ChildProcess> process;  // our child: the prompt, then the program itself
    std::optional<std::int32_t> processIdentifier;
};

// What keeps the administrator prompt from being shown.
struct PromptProblem {
    std::string text;      // what is missing and what to install; empty: nothing known
    bool certain = false;  // the prompt cannot run at all (not merely no agent found)
};

// Why a privileged launch or kill did not happen; what() is the text the app shows.
class PrivilegedLaunchError : public std::runtime_error {
public:
    enum class Kind { NotAvailable, Failed, UntransportableArgument, CancelledByUser, UntrustedEngine };
    static PrivilegedLaunchError notAvailable(const std::string& text);
    static PrivilegedLaunchError failed(int status, const std::string& output);
    static PrivilegedLaunchError untransportableArgument(const std::string& text);
    static PrivilegedLaunchError cancelledByUser();
    static PrivilegedLaunchError untrustedEngine(const std::string& reason);

    Kind kind() const { return kind_; }
    int status() const { return status_; }

private:
    PrivilegedLaunchError(Kind kind, int status, const std::string& text)
        : std::runtime_error(text), kind_(kind), status_(status) {}
    Kind kind_;
    int status_;
};

// Starts one program as root and kills it.
class PrivilegedLauncher {
public:
    virtual ~PrivilegedLauncher() = default;
    virtual std::string displayName() const = 0;
    virtual bool isAvailable() const = 0;
    // Starts the program without waiting for the prompt; throws PrivilegedLaunchError
    // (or std::system_error when the prompt program cannot be started).
    virtual PrivilegedLaunchResult launch(const PrivilegedLaunchRequest& request) = 0;
    // Kills the program's process group as root; blocks while the prompt is open.
    virtual void terminate(std::int32_t processIdentifier) = 0;
    // What a non-zero exit of a launch whose program never wrote a line means.
    virtual PrivilegedLaunchError failureFromExit(int status, const std::string& errorText) const = 0;
    // Why the password prompt cannot (or likely cannot) be shown, and what to
    // install; empty when nothing is known to be missing.
    virtual std::string problem() const { return {}; }
    // problem() with whether it is certain, found in one look.
    virtual PromptProblem promptProblem() const { return {problem(), !isAvailable()}; }
};

// Runs an argument vector with administrator rights by prefixing it with a
// prompt program: pkexec in the app, `sudo -n -u <user>` in tests.
class AdministratorCommandExecutor {
public:
    virtual ~AdministratorCommandExecutor() = default;
    virtual bool isAvailable() const = 0;
    virtual std::vector<std::string> wrap(const std::vector<std::string>& argv) const = 0;
    virtual PrivilegedLaunchError failureFromExit(int status, const std::string& errorText) const = 0;
    // Whether the wrapped program receives the request's variables through
    // /usr/bin/env; a prompt that names its caller itself runs the program directly.
    virtual bool carriesVariables() const { return true; }
    // See PrivilegedLauncher::problem and promptProblem.
    virtual std::string problem() const { return {}; }
    virtual PromptProblem promptProblem() const { return {problem(), !isAvailable()}; }
};

// Where the system pkexec's helpers are looked for; tests point them at fixtures.
struct PkexecPlaces {
    std::filesystem::path procRoot = "/proc";
    // The system bus pkexec connects to. pkexec is set-user-id, and such a
    // program ignores DBUS_SYSTEM_BUS_ADDRESS: it always uses the default socket.
    std::filesystem::path systemBusSocket = "/var/run/dbus/system_bus_socket";
    // The bus's activation files; polkitd not running is fine when its own is here.
    std::filesystem::path busServices = "/usr/share/dbus-1/system-services";
};

// pkexec with the program's argument vector: exit 126 when the user dismissed
// the prompt, 127 when authorisation failed. The engine runs directly under it,
// so the polkit action of the installed engine names Tolvane in the prompt, and
// the engine learns its user from PKEXEC_UID. A replacement program that
// behaves the same way may stand in for pkexec (tests answer the prompt so).
class PkexecExecutor : public AdministratorCommandExecutor {
public:
    static constexpr const char* defaultProgram = "/usr/bin/pkexec";

    using Places = PkexecPlaces;

    // refusal: why this program must not be used; it is then unavailable.
    explicit PkexecExecutor(std::filesystem::path program = defaultProgram, Places places = {},
                            std::string refusal = {})
        : program_(std::move(program)), places_(std::move(places)), refusal_(std::move(refusal)) {}
    // False when pkexec cannot ask at all: missing, not set-user-id, or without
    // a polkit service to ask. No agent found leaves it available.
    bool isAvailable() const override { return missingPrompt().empty(); }
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const override;
    PrivilegedLaunchError failureFromExit(int status, const std::string& errorText) const override;
    bool carriesVariables() const override { return false; }
    std::string problem() const override { return promptProblem().text; }
    // Certain when isAvailable is false. Otherwise, for the system pkexec, a
    // hedge when no authentication agent of the user was found: polkit cannot
    // be asked whether one is registered, so its absence is never certain.
    PromptProblem promptProblem() const override;

    static constexpr const char* noAgentFoundText =
        "Tolvane found no polkit authentication agent running for you, so pkexec may not be able to show its "
        "password prompt. If no password prompt appears, install the authentication agent for your desktop "
        "(for example policykit-1-gnome, lxpolkit or mate-polkit) and log in again.";

    // The app's prompt: pkexec, or the program named by TOLVANE_ADMIN_PROMPT when
    // that is an absolute path that only root can replace.
    static std::shared_ptr<PkexecExecutor> fromEnvironment();

private:
    // Why this prompt program cannot ask for a password at all; empty when it can.
    std::string missingPrompt() const;
    // Why the system pkexec cannot reach a polkit authority; empty when it can.
    std::string missingAuthority() const;

    std::filesystem::path program_;
    Places places_;
    std::string refusal_;
};

// Whether a process of the user under procRoot has polkit's authentication
// agent library loaded, as every agent built on it has: polkit's own
// pkttyagent and the desktops' agents. An agent's registration with polkit
// cannot be asked for, so this finds an agent that is likely there; it never
// proves one is, nor that none is.
bool polkitAgentLibraryLoaded(std::uint32_t uid, const std::filesystem::path& procRoot = "/proc");

// Any fixed prefix, such as sudo -n -u tolvane-test; every failure is `failed`.
class PrefixExecutor : public AdministratorCommandExecutor {
public:
    explicit PrefixExecutor(std::vector<std::string> prefix) : prefix_(std::move(prefix)) {}
    bool isAvailable() const override;
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const override;
    PrivilegedLaunchError failureFromExit(int status, const std::string& errorText) const override;

private:
    std::vector<std::string> prefix_;
};

// The administrator prompt launcher: the engine runs as
// <prompt> [/usr/bin/env NAME=value...] <engine> <arguments...>, an argument
// vector from end to end, so no text of the request is ever read by a shell.
class AdministratorPromptLauncher : public PrivilegedLauncher {
public:
    explicit AdministratorPromptLauncher(std::shared_ptr<AdministratorCommandExecutor> executor)
        : executor_(std::move(executor)) {}
    std::string displayName() const override { return "Administrator password prompt"; }
    bool isAvailable() const override { return executor_->isAvailable(); }
    PrivilegedLaunchResult launch(const PrivilegedLaunchRequest& request) override;
    void terminate(std::int32_t processIdentifier) override;
    PrivilegedLaunchError failureFromExit(int status, const std::string& errorText) const override;
    std::string problem() const override { return executor_->problem(); }
    PromptProblem promptProblem() const override { return executor_->promptProblem(); }

    // The argument vector run under the prompt (pure; no checks): through
    // /usr/bin/env with the request's variables, or the program alone.
    static std::vector<std::string> buildCommand(const PrivilegedLaunchRequest& request,
                                                 bool withVariables = true);

private:
    std::shared_ptr<AdministratorCommandExecutor> executor_;
};

// Why root must not run the program at path: empty when it and every folder
// above it belong to root and none is writable by group or others.
std::string untrustedForRoot(const std::filesystem::path& path);
// The whole refusal to run the engine at path as root, with where to install
// instead; empty when root may run it.
std::string untrustedEngineText(const std::filesystem::path& path);

// The text as a quoted literal for messages: backslash, quotes and control
// characters escaped.
std::string quotedLiteral(const std::string& text);

}  // namespace tolvane
