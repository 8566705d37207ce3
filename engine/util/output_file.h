#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/file_descriptor.h"

namespace tvn {

// The one way a command creates a file at a path its user gave (an extracted
// image, a gap list, an inspection report). The file is never written through
// a link planted at the path, an existing file is replaced only when the user
// asked for it, and a run that fails leaves nothing it began.

enum class ExistingOutput {
    refuse,   // the path itself is created with O_CREAT|O_EXCL|O_NOFOLLOW
    replace,  // a temporary sibling, created exclusively, is renamed over the path by commit()
};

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

    // Syncs and closes the file, hands it to the invoking user of a root run
    // and, when replacing, renames it over the path; the file is then kept.
    // Throws ToolError (the file is then removed as by the destructor).
    void commit();

private:
    void discard() noexcept;

    std::filesystem::path path_;
    std::filesystem::path written_;  // path_, or the temporary sibling when replacing
    FileDescriptor fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool committed_ = false;
};

}  // namespace tvn
