#pragma once

#include <string>
#include <vector>

namespace tvn {

// The remaining words of a run: word 0 the program, word 1 the command word,
// the command's own words from word 2 on. Words are the bytes the system gave,
// never decoded: a Linux path is bytes, and text is converted only for display.
using Words = std::vector<std::string>;

// A command handler parses its own words from position 2 and returns its status.
using CommandHandler = int (*)(const Words& words);

struct CommandEntry {
    const char* word;
    CommandHandler handler;
};

// The handlers that exist in this build, in the order of the command table.
const std::vector<CommandEntry>& commandTable();

}  // namespace tvn
