#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/file_descriptor.h"

namespace tvn::extraction {

// The output folder of one extraction, worked on by descriptor so that neither
// a link nor the host's limit on a whole path's length stands in the way of a
// deep tree: every directory it makes is new, every file is created exclusively,
// and nothing is opened through a link. Failures of the host name the path and
// the system's reason.

// Every path from p up to its root must be a real directory, links not followed.
// Throws "extraction parent must be a real directory: " + the path.
void checkParents(std::filesystem::path p);

// One output file, open for writing; closed explicitly with its check.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(FileDescriptor fd, std::string shownAs) : fd_(std::move(fd)), shownAs_(std::move(shownAs)) {}

    bool isOpen() const { return fd_.isOpen(); }
    // The path messages give, as UTF-8.
    const std::string& shownPath() const { return shownAs_; }
    // Writes all of `data` at `offset` (positioned, the file offset is unused).
    // Throws "failed writing extracted output (check free space): " + path + the
    // system's reason.
    void writeAt(const void* data, std::size_t count, std::uint64_t offset);
    // Writes all of `data` at the end of what was written in order so far.
    void append(std::string_view text);
    // Reads back what the file holds (for hashing a file written out of order).
    std::size_t readAt(void* data, std::size_t count, std::uint64_t offset);
    // Sets the file's length; what was never written reads as zeros without
    // taking space (a hole).
    void resize(std::uint64_t length);
    // The same, but false, with nothing changed, where the output filesystem
    // cannot hold a file that long. Where growing a file writes its zeros (FAT,
    // exFAT) only the limit is checked: resize() when the file is finished.
    bool resizeIfAllowed(std::uint64_t length);
    // Throws "failed closing extracted output: " + path + the system's reason.
    void close();

private:
    FileDescriptor fd_;
    std::string shownAs_;
    std::uint64_t appended_ = 0;
};

// The output folder: its root with the marker, `files`, `streams` and the
// report. Holds open the directories on the way to the last entry it touched,
// since neighbours in a depth-first walk share them.
class OutputTree {
public:
    // Makes the new root (its parent must exist and be a real directory) with the
    // marker and `files`. Throws "extraction requires a new directory: " + path,
    // "cannot create extraction directory: " + path + reason, and the errors above.
    explicit OutputTree(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    // A new directory below files/ at the host components of an image path.
    void makeDirectory(const std::vector<std::string>& names);
    // A new file below files/ (its parents are made when missing, accepted only
    // as real directories), created exclusively with mode 0600.
    OutputFile createFile(const std::vector<std::string>& names);
    // The file `createFile` made, opened again for writing.
    OutputFile reopenFile(const std::vector<std::string>& names);
    // A new file directly in streams/ (made on first use).
    OutputFile createStream(const std::string& name);
    OutputFile reopenStream(const std::string& name);
    // A new file directly in the root (the report).
    OutputFile createInRoot(const std::string& name);
    // Removes a file this tree created below files/ or streams/ (a file that
    // could not be finished); a failure to remove it is ignored.
    void removeFile(const std::vector<std::string>& names);
    void removeStream(const std::string& name);
    // Flushes the output folder's filesystem to disk, then removes the marker,
    // the very last step. Throws "cannot flush extracted output to disk: " +
    // path + reason, and "cannot clear incomplete extraction marker" when the
    // marker is gone.
    void clearMarker();
    // Starts writing what the folder's filesystem holds to disk, on a thread
    // of its own, unless such a flush is still under way: the flush before the
    // marker goes then waits for less. Its failures are that flush's to report.
    void flushAhead();

    // A file in the root for scratch data, with no name (made unnamed, or named
    // and removed at once), or an invalid one when the host cannot make one.
    FileDescriptor scratchFile();

private:
    int parentDirectory(const std::vector<std::string>& names);
    int streamsDirectory();
    std::string shownText(const std::vector<std::string>& names, std::size_t count) const;

    std::filesystem::path root_;
    std::string filesText_;  // root_/files as messages show it
    FileDescriptor rootFd_;
    FileDescriptor files_;
    FileDescriptor streams_;
    std::vector<std::string> openNames_;
    std::vector<FileDescriptor> openDirectories_;
    std::atomic<bool> flushing_ = false;
    std::jthread flusher_;  // last, so that it is joined before the rest goes
};

// The host names of an image path's components (hostComponentName of each).
std::vector<std::string> hostComponents(std::string_view imagePath);

}  // namespace tvn::extraction
