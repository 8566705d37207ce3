#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tvn {

// The ways this computer can ask for an administrator password: sudo for the
// engine at a terminal, pkexec with a polkit authentication agent for the app.
struct AdministratorPrompts {
    bool sudo = false;         // sudo is installed
    bool pkexec = false;       // pkexec is installed, owned by root and set-user-id
    bool polkitAgent = false;  // an authentication agent runs for the user
};

// What is installed at the given program paths, and whether a process of the
// user under procRoot looks like a polkit authentication agent (the agents of
// the common desktops, and the shells that carry one built in).
AdministratorPrompts detectAdministratorPrompts(std::uint32_t uid,
                                                const std::filesystem::path& procRoot = "/proc",
                                                const std::filesystem::path& sudo = "/usr/bin/sudo",
                                                const std::filesystem::path& pkexec = "/usr/bin/pkexec");

// Whether a process name (its "comm", at most 15 bytes) is a polkit
// authentication agent or a desktop shell that includes one.
bool isPolkitAgentName(std::string_view comm);

}  // namespace tvn
