#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "capture/archive_options.h"
#include "cli/command.h"
#include "sources/drive_info.h"

namespace tvn {

// The archive command's words: the options record, the checks made before any
// drive or file is touched, and the interactive mode that walks a user on a
// terminal through choosing a drive when none was named.

// Reads the options from word 2 on, in word order; an option given twice keeps
// the later value. sourceNamed is set when --drive or --from-image was given.
// Throws ToolError at the first wrong word ("unknown argument: " + word, the
// readers' messages and the range messages).
ArchiveOptions parseArchiveOptions(std::size_t count, const Words& words, bool& sourceNamed);

// The checks of a capture with a named source: --out is required, then
// validateArchiveOptions.
void checkNamedSourceOptions(const ArchiveOptions& options);

// Writes prompt to out without a line end, flushes, and reads one line from in
// (without its line end). At the end of input, where no answer can ever come,
// throws ToolError instead of returning an empty answer.
std::string promptLine(const std::string& prompt, std::istream& in, std::ostream& out);

// What the archive command needs from the drive layer and the capture engine.
struct ArchiveCommandServices {
    std::function<std::vector<DriveInfo>()> enumerateDrives;
    // Runs the capture and returns the archive directory it created.
    std::function<std::filesystem::path(const ArchiveOptions&)> runArchive;
    std::istream* in = nullptr;   // the terminal; standard input when null
    std::ostream* out = nullptr;  // standard output when null
};

// Asks for the drive, the output folder, the label and the notes, shows a
// summary, and runs the capture once the user agrees. Returns 0, also when the
// user cancels.
int runInteractiveArchive(ArchiveOptions options, const ArchiveCommandServices& services);

// The whole archive step: parse, check and run with a named source (a porcelain
// result event names the archive directory), or the interactive mode (refused
// in porcelain mode). Returns the exit status; errors are thrown.
int runArchiveCommand(const Words& words, const ArchiveCommandServices& services);

}  // namespace tvn
