#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/file_descriptor.h"

namespace tvn {

// The one way a command creates a file at a path its user gave (an extracted
// image, a gap list, an inspection report). The file is never written through
// a link planted at the path, an existing file is replaced only when the user
// asked for it, and a run that fails leaves nothing it began. It is written
// under the unfinished name <path>.tolvane-partial and takes the path only when
// complete, so a run that is killed never leaves a short file under the path;
// the next run replaces what it left. Where that name would be longer than the
// folder takes, the unfinished name is shortened (nameWithSuffix), so every name
// the folder holds can be written. A root run reaches the folder, and creates
// and renames the file, with the invoking user's rights.

enum class ExistingOutput {
    refuse,   // an existing path is refused, and never replaced by commit()
    replace,  // commit() renames over an existing path
};

inline constexpr const char* kPartialOutputSuffix = ".tolvane-partial";

// A name for a file that belongs with the file `name`: name + suffix where that
// fits in `limit` bytes; else name cut short (never inside a UTF-8 sequence),
// then "~" and eight hexadecimal digits of a checksum of the whole name, then
// the suffix, so that it still tells whose it is and names of one prefix differ.
std::string nameWithSuffix(std::string_view name, std::string_view suffix, std::size_t limit);

// The longest file name, in bytes, that the folder open at `folderFd` (or at
// `folder`) takes: what the system says, at most NAME_MAX.
std::size_t folderNameLimit(int folderFd);
std::size_t folderNameLimit(const std::filesystem::path& folder);

// The unfinished name of an output: the path with ".tolvane-partial" appended,
// shortened as nameWithSuffix does to fit its folder.
std::filesystem::path partialOutputPath(const std::filesystem::path& path);

// OutputFile and the path forms above throw ToolError inside a RootFileAccess scope.
class OutputFile {
public:
    // Creates the file (mode before the process mask). `replaceOption` names
    // what the user passes to replace an existing file ("--replace"); it
    // appears in the refusal "refusing to write <path>: it already exists
    // (pass --replace to replace it)". Throws ToolError.
    OutputFile(const std::filesystem::path& path, ExistingOutput existing, std::string_view replaceOption,
               unsigned mode = 0644);
    // Without commit(), removes the file it created, unless something else
    // has taken its name since.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_.get(); }
    // The path the user gave.
    const std::filesystem::path& path() const { return path_; }

    // Syncs the file, hands it to the invoking user of a root run and renames
    // it to the path (over an existing one only when replacing); the file is
    // then kept.
    // Throws ToolError (the file is then removed as by the destructor).
    void commit();

private:
    void discard() noexcept;

    std::filesystem::path path_;
    ExistingOutput existing_;
    std::string replaceOption_;
    std::string name_;
    std::string partialName_;
    FileDescriptor folder_;  // the folder of path_, opened once
    FileDescriptor fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool committed_ = false;
};

}  // namespace tvn
