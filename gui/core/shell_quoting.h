#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Stateless helpers for handing arbitrary text to a POSIX shell.
namespace ShellQuoting {

// The text as one shell word: in single quotes, each single quote written as
// '"'"'. A POSIX shell takes everything else inside literally.
std::string singleQuoted(std::string_view text);

// False when the text holds a NUL, a line feed or a carriage return.
bool isTransportable(std::string_view text);

// A command line to show a person, on one line: words of plain characters as
// they are, others single-quoted, and words holding control characters in
// $'...' with escapes (\n, \t, \xHH), so a line break never breaks the line.
std::string displayCommand(const std::vector<std::string>& words);

}  // namespace ShellQuoting

}  // namespace tolvane
