#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Stateless helpers for handing arbitrary text to a POSIX shell.
namespace ShellQuoting {

// The text as one shell word: in single quotes, each single quote written as
// '"'"'. A POSIX shell takes everything else inside literally.
std::string singleQuoted(std::string_view text);

// False when the text holds a NUL, a line feed or a carriage return.
bool isTransportable(std::string_view text);

}  // namespace ShellQuoting

}  // namespace tolvane
