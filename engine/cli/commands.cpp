#include "cli/command.h"

namespace tvn {

// One line per command word; a word is listed only once its handler is built.
const std::vector<CommandEntry>& commandTable() {
    static const std::vector<CommandEntry> table{};
    return table;
}

}  // namespace tvn
